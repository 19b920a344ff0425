#include "pocklet-device/helper_spawn.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <system_error>
#include <thread>

#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/write_whole.hpp"
#include "platform/admin_prompt.hpp"
#include "platform/current_exe.hpp"
#include "platform/random_bytes.hpp"
#include "platform/unique_fd.hpp"
#include "pocklet-device/helper_messages.hpp"
#include "pocklet-device/helper_peer.hpp"
#include "pocklet-device/session_folder.hpp"
#include "platform/product_dirs.hpp"

namespace pocklet_device {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "pocklet_device::spawn";
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kConnectRetry = std::chrono::milliseconds(20);
constexpr std::size_t kTokenBytes = 32;
// sun_path holds 108 bytes; the portable limit, which the helper enforces too, is 103.
constexpr std::size_t kMaxSocketPath = 103;

std::unexpected<DeviceError> failed_to_start(std::optional<HelperArming> arming = std::nullopt) {
  return std::unexpected(DeviceError{DeviceError::Kind::HelperFailedToStart, 0, std::move(arming)});
}

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("wait status: {}", status);
}

// The emulator endpoint folder this process searches in-process when it has no VREL2_USB_DIR
// of its own: the "vrel2" entry of the private runtime folder. An empty VREL2_USB_DIR counts
// as none, as libpocklet ignores it; the helper would otherwise inherit the empty value and
// search where its stripped environment leads. A set one the helper inherits unchanged.
std::optional<std::string> endpoint_folder_for_helper() {
  if (const char* own = std::getenv("VREL2_USB_DIR"); own != nullptr && *own != '\0') return std::nullopt;
  const auto dirs = platform::product_dirs_resolve("vrel2");
  if (dirs.runtime_error || dirs.runtime.empty()) return std::nullopt;
  return dirs.runtime.string();
}

// A new file "token" in the open session folder: never one that was there before, never
// through a link.
std::expected<void, std::string> write_token(const SessionFolder& folder, const fs::path& path,
                                             std::span<const std::uint8_t> token) {
  platform::UniqueFd fd(::openat(folder.fd(), "token", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(fmt::format("{}: {}", path.string(), common::os_error_text(errno)));
  if (const int error = common::write_whole(fd.get(), token.data(), token.size()); error != 0) {
    return std::unexpected(fmt::format("{}: {}", path.string(), common::os_error_text(error)));
  }
  return {};
}

// Why pkexec could not show a prompt at all, from what it printed: polkit's service or an
// authentication agent is missing (a container, a minimal install, a remote session).
std::optional<std::string_view> prompt_unavailable_cause(std::string_view output) {
  if (output.find("Error getting authority") != std::string_view::npos) return "no polkit service is running";
  if (output.find("No authentication agent found") != std::string_view::npos) {
    return "no polkit authentication agent runs in this session";
  }
  return std::nullopt;
}

std::string joined_commands(const std::vector<std::string>& commands) {
  std::string joined;
  for (const auto& command : commands) joined += (joined.empty() ? "" : " && ") + command;
  return joined;
}

// What a user can do when the prompt cannot arm the helper.
std::string arming_hint(const std::vector<std::string>& commands) {
  return fmt::format(
      "arm it by hand as root ({}), or set POCKLET_DEVICE_HELPER=0 to reach the emulator without the helper",
      joined_commands(commands));
}

// One connection attempt. A path that cannot be a socket address fails like a refusal.
platform::UniqueFd try_connect(const fs::path& socket_path) {
  const std::string& path = socket_path.native();
  if (path.size() > kMaxSocketPath || path.find('\0') != std::string::npos) return {};
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    if (errno != EINTR) return {};
  }
}

void set_receive_timeout(int fd, std::chrono::seconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count());
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

std::string helper_facts_text(const HelperFacts& facts) {
  return facts.setuid_root ? "is set-user-ID root" : "is not set-user-ID root";
}

fs::path helper_locate() {
  if (const char* configured = std::getenv("POCKLET_DEVICE_HELPER_BIN")) return fs::path(configured);
  auto exe = platform::current_exe();
  if (!exe) return fs::path(kHelperProgramName);
  const fs::path folder = exe->parent_path();
  const fs::path beside = folder / kHelperProgramName;
  std::error_code ec;
  if (fs::exists(beside, ec)) return beside;
  fs::path above = folder;
  for (int level = 0; level < 4 && above.has_relative_path(); ++level) {
    above = above.parent_path();
    const fs::path candidate = above / "Device" / kHelperProgramName;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return beside;
}

HelperFacts helper_facts(const fs::path& helper) {
  HelperFacts facts;
  struct stat st {};
  if (::stat(helper.c_str(), &st) == 0) facts.setuid_root = st.st_uid == 0 && (st.st_mode & S_ISUID) != 0;
  common::log::info(kTarget, "device helper {} {}", helper.string(), helper_facts_text(facts));
  return facts;
}

std::string helper_path_problem_text(const HelperPathProblem& problem) {
  using Kind = HelperPathProblem::Kind;
  switch (problem.kind) {
    case Kind::Relative: return "not an absolute path";
    case Kind::Missing: return "no such file";
    case Kind::NotRegularFile: return "not a regular file";
    case Kind::Unexaminable: break;
  }
  return "cannot be examined: " + common::os_error_text(problem.error);
}

std::optional<HelperPathProblem> helper_path_problem(const fs::path& helper) {
  using Kind = HelperPathProblem::Kind;
  if (!helper.is_absolute()) return HelperPathProblem{Kind::Relative};
  struct stat st {};
  if (::stat(helper.c_str(), &st) != 0) {
    // A dangling link or a missing folder on the way is a missing file too.
    if (errno == ENOENT || errno == ENOTDIR) return HelperPathProblem{Kind::Missing};
    return HelperPathProblem{Kind::Unexaminable, errno};
  }
  if (!S_ISREG(st.st_mode)) return HelperPathProblem{Kind::NotRegularFile};
  return std::nullopt;
}

std::vector<std::string> helper_arming_commands(const fs::path& helper, const HelperFacts& facts) {
  std::vector<std::string> commands;
  if (!facts.setuid_root) {
    const std::string quoted = platform::shell_quote(helper.native());
    // Debian has no wheel group; root's own group owns system programs.
    commands.push_back(fmt::format("chown root:root {0} && chmod 4755 {0}", quoted));
  }
  return commands;
}

std::expected<void, DeviceError> helper_arm(const fs::path& helper, const HelperFacts& facts) {
  // The helper loads the system's libusb-1.0 through the loader's trusted paths; there is
  // no private copy to install beside it.
  common::log::info(kTarget, "device helper uses the installed system libusb-1.0; nothing to install");
  if (facts.setuid_root) return {};
  if (const auto problem = helper_path_problem(helper)) {
    common::log::warn(kTarget, "cannot arm device helper {}: {}", helper.string(), helper_path_problem_text(*problem));
    return failed_to_start();
  }
  std::error_code ec;
  const fs::path resolved = fs::canonical(helper, ec);
  if (ec) {
    common::log::warn(kTarget, "refusing to arm device helper {}: {}", helper.string(), ec.message());
    return failed_to_start();
  }
  const auto commands = helper_arming_commands(resolved, facts);
  std::string listed;
  for (const auto& command : commands) listed += (listed.empty() ? "" : ", ") + fmt::format("\"{}\"", command);
  common::log::info(kTarget, "arming device helper (one-time admin prompt): [{}]", listed);
  auto armed = platform::run_as_admin(commands);
  if (armed) return {};
  const std::string by_hand = arming_hint(commands);
  switch (armed.error().kind) {
    case platform::AdminPromptError::Kind::CannotStart: {
      const std::string cause = "pkexec could not be started: " + common::os_error_text(armed.error().error);
      common::log::warn(kTarget, "cannot arm device helper {}: {}; {}", resolved.string(), cause, by_hand);
      return failed_to_start(HelperArming{cause, joined_commands(commands)});
    }
    case platform::AdminPromptError::Kind::Dismissed:
      common::log::warn(kTarget, "device helper {} not armed: the administrator prompt was dismissed or not authorised",
                        resolved.string());
      return std::unexpected(DeviceError{DeviceError::Kind::NotAuthorized});
    case platform::AdminPromptError::Kind::Failed:
      break;
  }
  if (const auto cause = prompt_unavailable_cause(armed.error().output)) {
    common::log::warn(kTarget,
                      "arming device helper {} failed: pkexec cannot ask for an administrator's password here: {} "
                      "(pkexec said: {}); {}",
                      resolved.string(), *cause, armed.error().output, by_hand);
    return failed_to_start(HelperArming{std::string(*cause), joined_commands(commands)});
  }
  common::log::warn(kTarget, "arming device helper {} failed: {}", resolved.string(), armed.error().output);
  return failed_to_start();
}

std::vector<std::string> helper_command_line(const fs::path& helper, const HelperSessionRequest& request) {
  return {helper.string(),
          "--serve",
          request.socket_path.string(),
          "--token-file",
          request.token_path.string(),
          "--peer-uid",
          std::to_string(request.peer_uid),
          "--watch-pid",
          std::to_string(request.watch_pid)};
}

std::expected<platform::ChildGuard, DeviceError> helper_locate_and_start(const HelperSessionRequest& request) {
  const fs::path helper = helper_locate();
  const HelperFacts facts = helper_facts(helper);
  if (auto armed = helper_arm(helper, facts); !armed) return std::unexpected(armed.error());
  platform::SpawnOptions options;
  options.stderr_fd = request.messages_fd;
  if (auto folder = endpoint_folder_for_helper()) options.extra_env.push_back("VREL2_USB_DIR=" + *folder);
  auto child = platform::spawn(helper_command_line(helper, request), options);
  if (!child) {
    common::log::warn(kTarget, "failed to spawn device helper {}: {}", helper.string(), common::os_error_text(child.error()));
    return failed_to_start();
  }
  return std::move(*child);
}

std::expected<HelperConnection, DeviceError> helper_session_open_in(const fs::path& runtime_dir) {
  const auto setup_failed = [](const std::string& why) {
    common::log::warn(kTarget, "failed to set up helper session: {}", why);
    return failed_to_start();
  };
  // Declared before the helper, so a start that fails removes the folder after the helper is
  // gone.
  auto folder = SessionFolder::create(runtime_dir);
  if (!folder) return setup_failed(folder.error());
  auto token = platform::random_bytes(kTokenBytes);
  if (!token) return setup_failed(common::os_error_text(token.error()));
  const fs::path token_path = folder->path() / "token";
  if (auto written = write_token(*folder, token_path, *token); !written) return setup_failed(written.error());
  std::optional<platform::ChildGuard> child;

  HelperSessionRequest request{folder->path() / "sock", token_path, static_cast<std::uint32_t>(::getuid()), ::getpid()};
  HelperMessages messages;
  {
    // Without a pipe the helper's lines still reach this program's standard error.
    auto pipe = helper_message_pipe();
    if (!pipe) common::log::debug(kTarget, "no pipe for the device helper's messages: {}", common::os_error_text(pipe.error()));
    platform::UniqueFd write_end;
    if (pipe) {
      messages = HelperMessages(std::move(pipe->first));
      write_end = std::move(pipe->second);
      request.messages_fd = write_end.get();
    }
    auto started = helper_locate_and_start(request);
    if (!started) return std::unexpected(started.error());
    child.emplace(std::move(*started));
  }  // the helper holds the only write end now: the pipe ends when the helper does

  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  platform::UniqueFd stream;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      child->kill_and_reap();
      messages.finish();
      common::log::warn(kTarget, "device helper did not accept a connection at {}", request.socket_path.string());
      return failed_to_start();
    }
    stream = try_connect(request.socket_path);
    if (stream) break;
    auto state = child->poll();
    if (state && *state == platform::ChildState::Exited) {
      messages.finish();  // the helper's own reason first
      common::log::warn(kTarget, "device helper exited before serving: {}",
                        exit_status_text(child->exit_status().value_or(0)));
      return failed_to_start();
    }
    messages.forward();
    std::this_thread::sleep_for(kConnectRetry);
  }

  // The token goes to the helper that was started and to nothing else that may listen there.
  if (auto peer = check_helper_peer(stream.get(), child->pid()); !peer) {
    child->kill_and_reap();
    messages.finish();
    common::log::warn(kTarget, "not greeting the device helper: {}; the token was not sent", peer.error());
    return failed_to_start();
  }

  set_receive_timeout(stream.get(), kConnectTimeout);
  const int fd = stream.get();
  auto connection = helper_hello(std::move(stream), std::move(*child), *token);
  std::error_code ignored;
  fs::remove(token_path, ignored);
  if (connection) {
    set_receive_timeout(fd, std::chrono::seconds(0));
    connection->adopt_messages(std::move(messages));
    connection->adopt_folder(std::move(*folder));
  } else {
    messages.finish();
  }
  return connection;
}

std::expected<HelperConnection, DeviceError> helper_session_open(std::string_view app) {
  const auto dirs = platform::product_dirs_resolve(app);
  if (dirs.runtime_error || dirs.runtime.empty()) {
    common::log::warn(kTarget, "failed to set up helper session: {}",
                      dirs.runtime_error ? platform::runtime_dir_error_text(*dirs.runtime_error) : "no runtime folder");
    return failed_to_start();
  }
  return helper_session_open_in(dirs.runtime);
}

}  // namespace pocklet_device
