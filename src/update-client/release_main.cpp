// pocklet-release TREE OUT [--platform TEXT] [--create-only PATH]...
// Publishes TREE as a release into OUT (objects/, <platform>/manifests/, <platform>/current)
// and prints the version; --help prints the usage. TREE's share/applications and .state
// folders stay out.

#include <cstdio>
#include <string>
#include <string_view>

#include "common/command_line.hpp"
#include "update-client/hash.hpp"
#include "update-client/release.hpp"

namespace {

// Shared by the help text and by the error for a wrong number of arguments, which goes to stderr.
constexpr const char* kUsageLine = "Usage: pocklet-release TREE OUT [--platform TEXT] [--create-only PATH]...\n";

std::string release_usage() {
  using common::command_line::usage_entry;
  constexpr std::size_t kColumn = 22;
  // The first operand has to be a std::string, since two string literals cannot be added with +;
  // the adjacent literals after it are joined into one before the addition.
  return std::string(kUsageLine) +
         "       pocklet-release --help\n"
         "\n"
         "Publishes the install tree TREE as a release into OUT, the folder an update\n"
         "service serves: objects/, PLATFORM/manifests/VERSION.json and PLATFORM/current,\n"
         "written last. Prints the release's version.\n"
         "\n" +
         usage_entry("--platform TEXT",
                     "the platform the release is for: linux-x86_64, linux-aarch64, macos-x86_64, "
                     "macos-aarch64 or windows-x86_64 (default: this build's)",
                     kColumn) +
         usage_entry("--create-only PATH",
                     "a tree path an update writes only where the file is missing (a setting a user "
                     "may change); once per path",
                     kColumn) +
         usage_entry("--help", "print this text and end", kColumn);
}

}  // namespace

// Returns 0 once the release is published, 1 when publishing fails and 2 for a wrong command line.
// Only the version goes to stdout on success, so a script can capture it.
int main(int argc, char** argv) {
  using namespace update_client;
  ReleaseOptions options;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Arguments are handled in order, so help ends the run before anything is published, whatever
    // follows it.
    if (arg == "--help") return common::command_line::print_usage(release_usage());
    // The bound on `i` keeps the read of the option's value inside argv. Options may stand before,
    // between or after the two folders.
    if ((arg == "--platform" || arg == "--create-only") && i + 1 < argc) {
      // Advancing `i` here consumes the value, so the loop does not take it for a folder.
      std::string_view value = argv[++i];
      if (arg == "--create-only") {
        options.create_only.emplace_back(value);
        continue;
      }
      bool known = false;
      // The text is matched against the names platform_name gives, so the accepted spelling is the
      // one used for the folder in OUT. A repeated option replaces the earlier platform, while
      // create-only paths add up.
      for (Platform p : {Platform::MacosAarch64, Platform::MacosX86_64, Platform::WindowsX86_64, Platform::LinuxX86_64,
                         Platform::LinuxAarch64}) {
        if (platform_name(p) == value) {
          options.platform = p;
          known = true;
        }
      }
      if (!known) {
        // `i` already stands on the value, so this prints the rejected name rather than the
        // option.
        std::fprintf(stderr, "pocklet-release: unknown platform %s\n", argv[i]);
        return 2;
      }
    } else {
      positional.emplace_back(arg);
    }
  }
  if (positional.size() != 2) {
    std::fputs(kUsageLine, stderr);
    return 2;
  }
  auto manifest = publish_release(positional[0], positional[1], options);
  if (!manifest) {
    std::fprintf(stderr, "pocklet-release: %s\n", manifest.error().c_str());
    return 1;
  }
  std::printf("%s\n", hash_to_hex(manifest->version_hash).c_str());
  return 0;
}
