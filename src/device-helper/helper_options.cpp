#include "device-helper/helper_options.hpp"

#include <limits>
#include <string_view>

#include "common/command_line.hpp"
#include "device-helper/message_text.hpp"

namespace device_helper {
namespace {

// Optional sign, then one or more decimal digits and nothing else, within [min, max].
std::optional<std::int64_t> parse_decimal(std::string_view text, bool allow_minus, std::int64_t min, std::int64_t max) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || (allow_minus && text[0] == '-'))) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > max + 1) return std::nullopt;  // keeps the value small; the range check follows
  }
  if (negative) value = -value;
  if (value < min || value > max) return std::nullopt;
  return value;
}

}  // namespace

std::expected<HelperOptions, std::string> parse_helper_options(const std::vector<std::string>& args,
                                                               uid_t invoking_user) {
  HelperOptions options;
  std::optional<std::string> serve;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--serve") {
      serve = has_value ? std::optional(args[++i]) : std::nullopt;
    } else if (arg == "--mock") {
      options.mock = true;
    } else if (arg == "--token-file") {
      options.token_file = has_value ? std::optional(args[++i]) : std::nullopt;
    } else if (arg == "--peer-uid") {
      const auto uid = has_value ? parse_decimal(args[++i], false, 0, std::numeric_limits<std::uint32_t>::max())
                                 : std::nullopt;
      if (!uid || static_cast<uid_t>(*uid) != invoking_user) return std::unexpected(std::string("--peer-uid <uid>"));
      options.peer_uid = static_cast<std::uint32_t>(*uid);
    } else if (arg == "--watch-pid") {
      const auto pid = has_value ? parse_decimal(args[++i], true, std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max())
                                 : std::nullopt;
      if (!pid) return std::unexpected(std::string("--watch-pid <pid>"));
      options.watch_pid = static_cast<std::int32_t>(*pid);
    } else if (arg == "--daemonize") {
      options.daemonize = true;
    } else if (arg == "--help" || arg == "--version") {
      (arg == "--help" ? options.help : options.version) = true;
    } else {
      return std::unexpected("unknown argument " + quote_text(arg));
    }
  }
  if (options.help || options.version) return options;  // the answer needs no socket
  if (!serve) return std::unexpected(std::string("--serve <socket> is required"));
  options.serve = std::move(*serve);
  return options;
}

std::vector<std::string> detached_arguments(const HelperOptions& options) {
  std::vector<std::string> args{"--serve", options.serve};
  if (options.mock) args.push_back("--mock");
  if (options.token_file) {
    args.push_back("--token-file");
    args.push_back(*options.token_file);
  }
  if (options.peer_uid) {
    args.push_back("--peer-uid");
    args.push_back(std::to_string(*options.peer_uid));
  }
  if (options.watch_pid) {
    args.push_back("--watch-pid");
    args.push_back(std::to_string(*options.watch_pid));
  }
  return args;
}

std::string helper_usage() {
  using common::command_line::usage_entry;
  constexpr std::size_t kColumn = 26;
  return "Usage: pocklet-device-helper --serve SOCKET [--mock] [--token-file FILE]\n"
         "                             [--peer-uid UID] [--watch-pid PID] [--daemonize]\n"
         "       pocklet-device-helper --help | --version\n"
         "\n"
         "Opens the Pocklet handheld's USB device for one program of the invoking user and\n"
         "serves its flash pages on the UNIX socket SOCKET. pocklet-sync and renewbox\n"
         "start it by themselves; it is installed set-user-ID root in the Device folder of\n"
         "the installed suite, one helper for both.\n"
         "\n"
         "  --serve SOCKET     the socket to create and serve one connection on\n"
         "  --mock             serve an in-memory handheld instead of the real one\n"
         "  --token-file FILE  the token the client must greet with\n"
         "  --peer-uid UID     the client's user id (must be the invoking user's)\n"
         "  --watch-pid PID    end when this process ends\n"
         "  --daemonize        start a detached copy and end\n"
         "\n"
         "Environment (where an emulator's USB cable is searched; pocklet-sync and\n"
         "renewbox set VREL2_USB_DIR for the helper they start):\n" +
         usage_entry("VREL2_USB_DIR", "the folder searched for an emulator's USB cable", kColumn) +
         usage_entry("POCKLET_TESSARINE_HOME", "without VREL2_USB_DIR: its runtime/vrel2 folder", kColumn) +
         usage_entry("TMPDIR, XDG_RUNTIME_DIR",
                     "without either: the vrel2 folder of the runtime folder, in TMPDIR, else in "
                     "XDG_RUNTIME_DIR",
                     kColumn) +
         "Messages go to standard error, one line each, beginning\n"
         "\"pocklet-device-helper: \".\n";
}

}  // namespace device_helper
