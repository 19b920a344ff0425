#include "platform/admin_prompt.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/child_guard.hpp"
#include "platform/unique_fd.hpp"

namespace platform {
namespace {

// pkexec's exit status when the authentication dialog was dismissed or the user could not
// authenticate.
constexpr int kPkexecNotAuthorized = 126;

std::string join(const std::vector<std::string>& commands, std::string_view separator) {
  std::string joined;
  for (const auto& command : commands) {
    if (!joined.empty()) joined += separator;
    joined += command;
  }
  return joined;
}

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return text;
    }
  }
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::vector<std::string> admin_prompt_argv(const std::vector<std::string>& commands) {
  // pkexec's own text agent would ask on the terminal of a program that has none; the
  // desktop's agent shows the dialog.
  return {"pkexec", "--disable-internal-agent", "/bin/sh", "-c", join(commands, " && ")};
}

std::expected<void, AdminPromptError> run_as_admin(const std::vector<std::string>& commands) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return std::unexpected(AdminPromptError{AdminPromptError::Kind::CannotStart, errno, {}});
  }
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  SpawnOptions options;
  options.stdout_fd = write_end.get();
  options.stderr_fd = write_end.get();
  auto child = spawn(admin_prompt_argv(commands), options);
  write_end.reset();
  if (!child) return std::unexpected(AdminPromptError{AdminPromptError::Kind::CannotStart, child.error(), {}});
  std::string output = read_all(read_end.get());
  // One log line reads better without the commands' last line break.
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  auto status = child->wait();
  if (!status) return std::unexpected(AdminPromptError{AdminPromptError::Kind::Failed, status.error(), output});
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == kPkexecNotAuthorized) {
    return std::unexpected(AdminPromptError{AdminPromptError::Kind::Dismissed, 0, output});
  }
  if (output.empty()) {
    output = WIFEXITED(*status) ? "exit status " + std::to_string(WEXITSTATUS(*status))
                                : "killed by signal " + std::to_string(WTERMSIG(*status));
  }
  return std::unexpected(AdminPromptError{AdminPromptError::Kind::Failed, 0, output});
}

}  // namespace platform
