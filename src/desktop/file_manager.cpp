#include "desktop/file_manager.hpp"

#include <fmt/format.h>
#include <sys/wait.h>

#include "common/os_error.hpp"
#include "platform/desktop_open.hpp"

namespace desktop {

std::expected<FileManagerRun, std::string> start_file_manager(const std::filesystem::path& dir) {
  auto opener = platform::start_desktop_open(dir.string());
  if (!opener) {
    return std::unexpected(
        fmt::format("{} could not be started: {}", platform::kDesktopOpener, common::os_error_message(opener.error())));
  }
  return FileManagerRun{std::move(*opener), dir};
}

std::optional<std::string> file_manager_failure(int wait_status) {
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) return std::nullopt;
  if (WIFEXITED(wait_status)) {
    return fmt::format("{} failed with exit status: {}", platform::kDesktopOpener, WEXITSTATUS(wait_status));
  }
  return fmt::format("{} failed with signal: {}", platform::kDesktopOpener, WTERMSIG(wait_status));
}

MessageDialog file_manager_box(const std::filesystem::path& dir, const std::string& why) {
  return {"Couldn't Show Files",
          fmt::format("Could not open the file manager: {}\n\nThe save's files are in:\n{}", why, dir.string())};
}

std::string file_manager_log_line(const std::filesystem::path& dir, const std::string& why) {
  return fmt::format("Could not open the file manager: {} ({})", why, dir.string());
}

}  // namespace desktop
