#pragma once
// Running shell commands as root after asking an administrator (polkit's pkexec, which
// shows the desktop's authentication dialog).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One single-quoted shell word: each ' inside becomes '\'' (quote, backslash, quote, quote).
std::string shell_quote(std::string_view text);

struct AdminPromptError {
  enum class Kind {
    CannotStart,  // pkexec could not be run (`error` holds the errno)
    Dismissed,    // the user dismissed the dialog or was not authorised (exit 126)
    Failed,       // anything else: `output` holds what pkexec and the commands printed (without
                  // the last line break), or the exit status when they printed nothing
  };
  Kind kind;
  int error = 0;
  std::string output;
};

// The argument list that runs `commands`, joined with " && ", as root through pkexec.
std::vector<std::string> admin_prompt_argv(const std::vector<std::string>& commands);

// Runs the commands as root, blocking until the user has answered and the commands ended.
// pkexec is looked up on PATH. Its standard output and error are captured.
std::expected<void, AdminPromptError> run_as_admin(const std::vector<std::string>& commands);

}  // namespace platform
