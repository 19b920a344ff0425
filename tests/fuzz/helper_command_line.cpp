// The set-user-ID helper's command line is chosen by whoever starts it. The input is the
// arguments, separated by NUL bytes. Parsing ends in options or a usage message; options
// handed on to the detached copy read back the same, never daemonizing again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "device-helper/helper_options.hpp"

namespace {

constexpr uid_t kInvokingUser = 1000;

bool same(const device_helper::HelperOptions& a, const device_helper::HelperOptions& b) {
  return a.serve == b.serve && a.mock == b.mock && a.token_file == b.token_file && a.peer_uid == b.peer_uid &&
         a.watch_pid == b.watch_pid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(std::move(current));

  auto options = device_helper::parse_helper_options(args, kInvokingUser);
  if (!options) {
    if (options.error().empty()) std::abort();
    return 0;
  }
  if (options->peer_uid && *options->peer_uid != kInvokingUser) std::abort();
  const auto handed_on = device_helper::detached_arguments(*options);
  auto again = device_helper::parse_helper_options(handed_on, kInvokingUser);
  if (!again || !same(*options, *again) || again->daemonize) std::abort();
  return 0;
}
