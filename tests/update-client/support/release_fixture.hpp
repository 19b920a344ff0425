#pragma once
// An update service on loopback: a site folder served by nginx over HTTPS into which tests
// publish releases, and an install tree with its state folders to update from it.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "scratch/scratch.hpp"
#include "support/nginx_server.hpp"
#include "update-client/release.hpp"
#include "update-client/update_run.hpp"

namespace update_test {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& content, bool exec = false);
std::string slurp(const fs::path& path);

// What a tree holds, by relative path: "dir", "link -> target", or "file 0755 <b3 hex>".
std::map<std::string, std::string> snapshot(const fs::path& root);

class ReleaseFixture {
 public:
  // The service listens on `port` when given, else on a free one.
  explicit ReleaseFixture(std::optional<int> port = std::nullopt);

  // Publishes a source tree (made by the caller under source()) as the current release.
  update_client::Manifest publish(const update_client::ReleaseOptions& options = {});
  // Publishes a hand-made manifest with these object contents as the current release.
  void publish_manifest(update_client::Manifest& manifest, const std::vector<std::string>& contents);

  update_client::UpdaterConfig config(std::optional<fs::path> running_exe = std::nullopt) const;
  std::expected<update_client::UpdateReport, update_client::UpdateError> run(
      std::vector<update_client::ProgressEvent>* events = nullptr,
      std::optional<fs::path> running_exe = std::nullopt) const;

  fs::path source() const { return dir_ / "source"; }
  fs::path site() const { return dir_ / "site"; }
  fs::path root() const { return dir_ / "root"; }
  fs::path state() const { return dir_ / "state"; }
  fs::path staging() const { return dir_ / "state/staging"; }
  NginxServer& nginx() { return *nginx_; }

 private:
  pocklet_test::ScratchDir dir_{"release"};
  std::unique_ptr<NginxServer> nginx_;
};

}  // namespace update_test
