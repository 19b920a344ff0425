#pragma once
// The window header, the first row of the library: the program's icon, the wordmark "VREL2"
// with "Desktop" beside it, and at the right end the "Controls" button, which opens the
// key-binding dialog in place of whatever dialog was open.

#include <imgui.h>

#include "desktop/modal.hpp"
#include "platform/gui/context.hpp"

namespace desktop {

// The icon's texture and its picture size in pixels (none: not known yet).
struct HeaderIcon {
  ImTextureID texture = nullptr;
  ImVec2 size{0, 0};
};

// The icon's scale into 40 x 40 points, its aspect kept; an unknown size counts as 24 x 24 and
// a scale that is not finite as 1.
float header_icon_scale(ImVec2 picture);

// Lays out the row (vertically centred) at the cursor, `width` points wide, and draws it; a
// click on "Controls" replaces `modal`.
void header_row(const platform::gui::Context& ctx, const HeaderIcon& icon, float width, Modal& modal);

}  // namespace desktop
