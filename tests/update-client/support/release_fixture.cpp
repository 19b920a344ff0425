/*
 * Gives a test a source tree, a published site served by nginx, and an install to update from it.
 * Content goes in through publish(), which builds a release from the source tree, or
 * publish_manifest(), which writes out a manifest made by hand; run() then performs a real update
 * over HTTPS. snapshot() turns a tree into a map that can be compared before and after.
 */
#include "support/release_fixture.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "common/atomic_file.hpp"
#include "support/test_pki.hpp"
#include "update-client/hash.hpp"
#include "update-client/http_source.hpp"

namespace update_test {

using namespace update_client;

void put(const fs::path& path, const std::string& content, bool exec) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  // Set outright after the write, so the mode does not depend on the umask or on what an existing
  // file had.
  fs::permissions(path, exec ? fs::perms(0755) : fs::perms(0644));
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A missing root gives an empty map, the same as an empty folder.
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).string();  // links named, not followed
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // lstat looks at the link itself, so a link is recorded by its target text, even a dangling
    // one.
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "link -> " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = "dir";
    } else {
      // The mask keeps the permission and set-id bits: an ordinary file reads "file 0644 " and
      // then its content hash, so a changed mode shows as well as changed bytes.
      out[rel] = fmt::format("file {:04o} {}", st.st_mode & 07777, hash_to_hex(*hash_file(it->path())));
    }
  }
  return out;
}

ReleaseFixture::ReleaseFixture(std::optional<int> port) {
  fs::create_directories(site());
  fs::create_directories(source());
  nginx_ = std::make_unique<NginxServer>(site(), port);
}

Manifest ReleaseFixture::publish(const ReleaseOptions& options) {
  auto manifest = publish_release(source(), site(), options);
  if (!manifest) throw std::runtime_error(manifest.error());
  return *manifest;
}

void ReleaseFixture::publish_manifest(Manifest& manifest, const std::vector<std::string>& contents) {
  // Objects are named by their hash, so equal contents share one file. The contents are not
  // compared with the manifest's entries.
  for (const std::string& content : contents) put(site() / "objects" / hash_to_hex(hash_bytes(content)), content);
  // Computed here from the manifest as it now stands and stored in the caller's object, so edits
  // made before the call are covered.
  manifest.version_hash = version_hash_of(manifest);
  std::string version = hash_to_hex(manifest.version_hash);
  fs::path platform_dir = site() / std::string(platform_name(manifest.platform));
  put(platform_dir / "manifests" / (version + ".json"), *write_manifest_json(manifest));
  // Written last, so the version it names already has its manifest and objects in place.
  put(platform_dir / "current", version + "\n");
}

UpdaterConfig ReleaseFixture::config(std::optional<fs::path> running_exe) const {
  UpdaterConfig config;
  config.root = root();
  config.staging = staging();
  config.state = state();
  config.running_exe = std::move(running_exe);
  HttpOptions options;
  options.ca_file = test_pki().ca_cert;
  config.source = std::make_unique<HttpSource>(nginx_->base_url() + "/", options);
  config.platform = build_platform();
  return config;
}

// Each call builds a new config over the same root, staging and state folders, so a second run
// starts from what the first left behind. With a null events pointer the progress is dropped.
std::expected<UpdateReport, UpdateError> ReleaseFixture::run(std::vector<ProgressEvent>* events,
                                                             std::optional<fs::path> running_exe) const {
  UpdaterConfig c = config(std::move(running_exe));
  return update_run(c, [&](ProgressEvent event) {
    if (events != nullptr) events->push_back(std::move(event));
  });
}

}  // namespace update_test
