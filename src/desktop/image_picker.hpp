#pragma once
// The "Browse…" file pick of the new-save form's image rows. The open-file dialog (zenity, its
// arguments as a vector, no shell) runs on a short-lived detached thread of its own so that the
// window keeps drawing; the chosen path comes back over a channel, and the form collects it on
// a later frame without waiting.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/channel.hpp"
#include "desktop/new_save_form.hpp"

namespace desktop {

// The repaint request a pick thread makes when it has sent its answer; kept in the GUI
// context's store by the application.
struct PickRepaint {
  std::function<void()> request;  // thread-safe
};

// The dialog's command line for a title: one file, firmware images first, then all files.
std::vector<std::string> image_dialog_command(const std::string& title);

// Starts a pick for the OTP row (target 0) or the flash row (target 1); a pick already pending
// is forgotten (its answer is discarded).
void start_image_pick(const std::function<void()>& repaint, NewSaveForm& form, std::uint8_t target);

// The pick thread's work: shows the dialog, waits for it, sends the path (bytes that are not
// UTF-8 replaced by U+FFFD) or none for a cancel, then asks for a repaint.
void pick_image_file(common::Sender<PickAnswer> sender, std::string title, std::function<void()> repaint);

// Collects a finished pick into its field without waiting; true while a pick is still pending.
bool poll_image_pick(NewSaveForm& form);

}  // namespace desktop
