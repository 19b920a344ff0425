#pragma once
// The keyboard as the toolkit sees it: its key state is indexed by SDL scancodes.

#include <optional>

#include "desktop/key_bindings.hpp"

namespace desktop {

// The scancode of a key name, or none for keys the keyboard layer has no code for.
std::optional<int> key_scancode(KeyCode key);
// Held down in this frame (io.KeysDown).
bool key_held(KeyCode key);

}  // namespace desktop
