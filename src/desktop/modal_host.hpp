#pragma once
// The dialog host: once per frame, after the screen, it draws the dialog that the application's
// `Modal` value names in front of the screen, collects the user's answer and carries it out:
// the new-save dialog, Controls, Friends, the two restart confirmations, the delete
// confirmation, the rename dialog and a message box. A dialog that stays open is put back with what its
// content changed; one that closes leaves none.

#include "platform/gui/context.hpp"

namespace desktop {

class DesktopApp;

// Dialog ids: fixed texts, one per dialog (both restart confirmations share one).
inline constexpr const char* kNewSaveDialogId = "new_save";
inline constexpr const char* kControlsDialogId = "controls";
inline constexpr const char* kFriendsDialogId = "friends";
inline constexpr const char* kConfirmRestartId = "confirm_reset";
inline constexpr const char* kConfirmDeleteId = "confirm_delete";
inline constexpr const char* kRenameDialogId = "rename";
inline constexpr const char* kMessageDialogId = "message";

// Run at the frame's start, before anything reads the keyboard: the Controls dialog's key
// capture and the Escape that cancels the open dialog, both taken out of the frame's input.
// What it took is kept in the application for modal_dialogs_ui.
void take_dialog_keys(DesktopApp& app);

void modal_dialogs_ui(DesktopApp& app, platform::gui::Context& ctx);

}  // namespace desktop
