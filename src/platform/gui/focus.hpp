#pragma once
// Where the keyboard focus came from. A focused widget is marked only when the user moved the
// focus there with the keyboard (Tab or the arrow keys); a pointer click hides the mark again,
// and focus a window gives on its own (a modal's default button, a form's first field) shows
// none until a key moves it.

#include "platform/gui/context.hpp"

#include <imgui.h>

namespace platform::gui {

struct KeyboardFocusOrigin {
  bool keyboard = false;
};

// Once per frame after the toolkit's frame has started (the window loop calls it).
void note_focus_origin(Context& ctx);
// Whether the widget `id` holds the focus (or edits its text) and the keyboard put it there.
bool keyboard_focus_on(const Context& ctx, ImGuiID id);

}  // namespace platform::gui
