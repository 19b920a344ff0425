#pragma once
// The rename dialog's content: "Rename save", a field on the edit text (at most 40
// characters), "Rename" (only with a name that is not blank) and "Cancel". Enter in the field
// renames as "Rename" does.

#include <string>

#include "platform/gui/context.hpp"

namespace desktop {

enum class RenameAnswer { Cancel = 0, Rename = 1, Undecided = 2 };

inline constexpr float kRenameWidth = 320;

// Drawn inside the dialog's window; `answer` is set when the user decides in this frame.
void rename_dialog_ui(const platform::gui::Context& ctx, std::string& text, RenameAnswer& answer);

}  // namespace desktop
