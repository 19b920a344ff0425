#include "platform/file_dialog.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/child_guard.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

std::expected<std::optional<std::filesystem::path>, std::string> open_file_dialog(
    const std::optional<std::filesystem::path>& start_folder) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  std::vector<std::string> argv = {"zenity", "--file-selection"};
  // A trailing separator makes zenity open the folder itself rather than select it.
  if (start_folder) argv.push_back("--filename=" + (*start_folder / "").string());
  SpawnOptions options;
  options.stdout_fd = write_end.get();
  auto child = spawn(argv, options);
  write_end = UniqueFd();
  if (!child) return std::unexpected("cannot start zenity: " + std::string(std::strerror(child.error())));

  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  const auto status = child->wait();
  if (!status) return std::unexpected("zenity could not be waited for: " + std::string(std::strerror(status.error())));
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;  // cancelled or closed
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (out.empty()) return std::nullopt;
  return std::filesystem::path(out);
}

}  // namespace platform
