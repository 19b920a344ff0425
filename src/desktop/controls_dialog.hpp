#pragma once
// The Controls dialog's content: one row per key binding with its label, its key button (a
// click makes the row wait for a key) and "×" to unbind it; then "Done" and "Reset to
// defaults". Every change is written to the settings file at once (through `save_config`).
// The key a waiting row receives is taken by `capture_key` at the start of the frame.

#include <cstddef>
#include <functional>
#include <optional>

#include "desktop/key_bindings.hpp"
#include "platform/gui/context.hpp"

namespace desktop {

inline constexpr float kControlsMaxWidth = 400;

// While `awaiting_key` names a row: takes the first key pressed in this frame out of the
// frame's input (unless Ctrl or Super is held), gives it to that row (Escape gives nothing),
// takes it from every other row and ends the wait. Returns true when the bindings changed and
// must be written. Nothing pressed: keeps waiting.
bool capture_key(Bindings& bindings, std::optional<std::size_t>& awaiting_key);

// Draws the content inside the dialog's window. Returns true when "Done" was clicked.
bool controls_window_ui(const platform::gui::Context& ctx, Bindings& bindings, std::optional<std::size_t>& awaiting_key,
                        const std::function<void()>& save_config);

}  // namespace desktop
