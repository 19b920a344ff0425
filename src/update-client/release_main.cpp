// pocklet-release TREE OUT [--platform TEXT] [--create-only PATH]...
// Publishes TREE as a release into OUT (objects/, <platform>/manifests/, <platform>/current)
// and prints the version. TREE's share/applications and .state folders stay out.

#include <cstdio>
#include <string>
#include <string_view>

#include "update-client/hash.hpp"
#include "update-client/release.hpp"

int main(int argc, char** argv) {
  using namespace update_client;
  ReleaseOptions options;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if ((arg == "--platform" || arg == "--create-only") && i + 1 < argc) {
      std::string_view value = argv[++i];
      if (arg == "--create-only") {
        options.create_only.emplace_back(value);
        continue;
      }
      bool known = false;
      for (Platform p : {Platform::MacosAarch64, Platform::MacosX86_64, Platform::WindowsX86_64, Platform::LinuxX86_64,
                         Platform::LinuxAarch64}) {
        if (platform_name(p) == value) {
          options.platform = p;
          known = true;
        }
      }
      if (!known) {
        std::fprintf(stderr, "pocklet-release: unknown platform %s\n", argv[i]);
        return 2;
      }
    } else {
      positional.emplace_back(arg);
    }
  }
  if (positional.size() != 2) {
    std::fprintf(stderr, "usage: pocklet-release TREE OUT [--platform TEXT] [--create-only PATH]...\n");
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
