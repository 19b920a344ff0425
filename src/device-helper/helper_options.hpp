#pragma once
// The helper's command line.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace device_helper {

struct HelperOptions {
  std::string serve;  // the socket path
  bool mock = false;
  std::optional<std::string> token_file;
  std::optional<std::uint32_t> peer_uid;
  std::optional<std::int32_t> watch_pid;
  bool daemonize = false;
  bool help = false;     // --help: print the usage and end (status 0)
  bool version = false;  // --version: print the version and end (status 0)
};

// Parses the arguments after the program path. Options are compared byte for byte; a value
// is the next argument whatever it looks like. `--serve` or `--token-file` as the last
// argument makes that option absent again. `--peer-uid` must be the invoking user's id.
// A usage error gives its message: "unknown argument \"x\"", "--peer-uid <uid>",
// "--watch-pid <pid>" or "--serve <socket> is required". --help and --version set their
// flag and are checked with the rest of the line like any option; with either, no --serve
// is needed.
std::expected<HelperOptions, std::string> parse_helper_options(const std::vector<std::string>& args,
                                                               uid_t invoking_user);

// The detached copy's arguments: --serve, --mock, --token-file, --peer-uid, --watch-pid, in
// that order, as far as they are set; --daemonize is not passed on.
std::vector<std::string> detached_arguments(const HelperOptions& options);

// The answer to --help.
std::string helper_usage();

}  // namespace device_helper
