#pragma once
// "Show files": a save's folder shown by the desktop's opener (xdg-open, found on the search
// path), which is not waited for. An opener that cannot be started, or that ends unsuccessfully
// (xdg-open without a file manager to hand the folder to ends with status 3), is said in a box
// that names the folder, so the user can go there another way, and in the log.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/modal.hpp"
#include "platform/child_guard.hpp"

namespace desktop {

// An opener that runs, and the folder it was asked to show.
struct FileManagerRun {
  platform::ChildGuard opener;
  std::filesystem::path dir;
};

// Starts the opener for `dir`; why it could not be started otherwise.
std::expected<FileManagerRun, std::string> start_file_manager(const std::filesystem::path& dir);

// Why an opener that ended with `wait_status` failed; none when it succeeded.
std::optional<std::string> file_manager_failure(int wait_status);

// The box that says it, and the log line.
MessageDialog file_manager_box(const std::filesystem::path& dir, const std::string& why);
std::string file_manager_log_line(const std::filesystem::path& dir, const std::string& why);

}  // namespace desktop
