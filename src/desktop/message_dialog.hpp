#pragma once
// A message the user must see, with nothing to decide: a title, a wrapped body text and "OK".
// Escape or a click on the backdrop closes it too.

#include <string_view>

#include "desktop/modal.hpp"
#include "platform/gui/context.hpp"

namespace desktop {

inline constexpr float kMessageWidth = 380;

// True when the dialog closes in this frame.
bool message_dialog_ui(const platform::gui::Context& ctx, const char* id, std::string_view title,
                       std::string_view body, const DialogKeys& keys);

}  // namespace desktop
