#pragma once
// The one dialog the window shows at a time. The library asks for one by replacing the value;
// the dialogs that draw the rename and delete requests come with the dialog host.

#include <string>
#include <variant>

#include "desktop/friends_state.hpp"
#include "desktop/new_save_form.hpp"

namespace desktop {

struct RenameDialog {
  std::string folder;
  std::string text;  // the edit text, starting as the save's name
  friend bool operator==(const RenameDialog&, const RenameDialog&) = default;
};
struct ConfirmDelete {
  std::string folder;
  friend bool operator==(const ConfirmDelete&, const ConfirmDelete&) = default;
};

using Modal = std::variant<std::monostate, NewSaveForm, RenameDialog, ConfirmDelete, FriendsState>;

}  // namespace desktop
