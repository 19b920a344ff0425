#pragma once
// The one dialog the window shows at a time: a single value of the application object. Any
// opener replaces the value (dropping the dialog that was open); the dialog host draws it each
// frame and sets it back to none when the dialog closes (modal_host.hpp).

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "desktop/friends_state.hpp"
#include "desktop/new_save_form.hpp"

namespace desktop {

// The key-binding dialog; `awaiting_key` is the row that waits for a key.
struct ControlsDialog {
  std::optional<std::size_t> awaiting_key;
  friend bool operator==(const ControlsDialog&, const ControlsDialog&) = default;
};
// The restart confirmation: a plain restart, or one into the device's PC-connection mode.
struct ConfirmRestart {
  bool to_pc = false;
  friend bool operator==(const ConfirmRestart&, const ConfirmRestart&) = default;
};
struct ConfirmDelete {
  std::string folder;
  friend bool operator==(const ConfirmDelete&, const ConfirmDelete&) = default;
};
struct RenameDialog {
  std::string folder;
  std::string text;  // the edit text, starting as the save's name
  friend bool operator==(const RenameDialog&, const RenameDialog&) = default;
};

// A message with only "OK" (a failure the user must see).
struct MessageDialog {
  std::string title;
  std::string body;
  friend bool operator==(const MessageDialog&, const MessageDialog&) = default;
};

using Modal = std::variant<std::monostate, NewSaveForm, ControlsDialog, FriendsState, ConfirmRestart, ConfirmDelete,
                           RenameDialog, MessageDialog>;

// What the open dialog took from this frame's keyboard before anything else read it.
struct DialogKeys {
  bool cancel_key = false;       // Escape with the dialog top-most (no menu open over it): Cancel
  bool menu_over_dialog = false; // a pop-up menu of the dialog was open at the frame's start
  bool key_was_awaited = false;  // a Controls row waited for a key at the frame's start
};

}  // namespace desktop
