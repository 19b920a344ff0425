// A run killed (SIGKILL) at each phase, and the next run converging: the tree is the
// release, no temporary or backup name is left, the marker is gone. And the probe program
// replacing its own executable while it runs.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/child_guard.hpp"
#include "platform/unique_fd.hpp"
#include "support/release_fixture.hpp"
#include "support/test_pki.hpp"
#include "update-client/hash.hpp"
#include "test-paths/test_paths.hpp"

namespace {

using namespace update_client;
using update_test::put;
using update_test::slurp;
using update_test::snapshot;
namespace fs = std::filesystem;

const std::string kProbeDir = test_paths::value("BINARY_DIR") + "/tests/update-client/";

// A probe child with its standard input held open (a paused probe waits on it) and its
// output read line by line.
class Probe {
 public:
  Probe(const fs::path& program, update_test::ReleaseFixture& f, const std::vector<std::string>& extra) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    stdin_write_.reset(in[1]);
    platform::UniqueFd in_read(in[0]);
    stdout_read_.reset(out[0]);
    platform::UniqueFd out_write(out[1]);
    std::vector<std::string> argv = {program.string(), "--root", f.root().string(), "--state", f.state().string(),
                                     "--url", f.nginx().base_url(), "--ca", update_test::test_pki().ca_cert.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    platform::SpawnOptions options;
    options.stdin_fd = in_read.get();
    options.stdout_fd = out_write.get();
    auto child = platform::spawn(argv, options);
    if (!child) throw std::runtime_error("cannot start the probe");
    child_ = std::move(*child);
  }

  // Reads until a line starting with `prefix` (true) or the end of output / 60 s (false).
  bool wait_for(const std::string& prefix) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        lines_.push_back(line);
        if (line.starts_with(prefix)) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{stdout_read_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[1024];
      ssize_t n = ::read(stdout_read_.get(), buffer, sizeof buffer);
      if (n <= 0) return false;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  void kill() { child_.kill_and_reap(); }
  // SIGSTOP, then waits until the kernel reports the probe stopped (or gone): true unless
  // the stop could not be sent.
  bool stop() {
    if (!running()) return true;
    if (::kill(child_.pid(), SIGSTOP) != 0) return false;
    const std::string stat_path = "/proc/" + std::to_string(child_.pid()) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(stat_path);
      std::string stat((std::istreambuf_iterator<char>(in)), {});
      // The state letter follows the parenthesised command name.
      const auto close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size()) return true;
      const char state = stat[close + 2];
      if (state == 'T' || state == 't' || state == 'Z') return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  bool running() {
    auto state = child_.poll();
    return state && *state == platform::ChildState::Running;
  }
  std::string output() const {
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all + pending_;
  }

 private:
  platform::UniqueFd stdin_write_;
  platform::UniqueFd stdout_read_;
  platform::ChildGuard child_;
  std::string pending_;
  std::vector<std::string> lines_;
};

bool is_leftover(const std::string& name) {
  return name.find(".update-") != std::string::npos || name.find(".__temp__") != std::string::npos;
}

std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> found;
  if (!fs::exists(folder)) return found;
  for (auto& e : fs::recursive_directory_iterator(folder)) {
    if (is_leftover(e.path().filename().string())) found.push_back(e.path().string());
  }
  return found;
}

void make_release(const fs::path& src, int version) {
  fs::remove_all(src);
  put(src / "pocklet-tessarine", "launcher " + std::to_string(version), true);
  put(src / "Glimvale/pocklet-sync", "sync " + std::to_string(version), true);
  put(src / "lib" / ("libpocklet.so." + std::to_string(version)), "library");
  fs::create_symlink("libpocklet.so." + std::to_string(version), src / "lib/libpocklet.so");
  for (int i = 0; i < 40; ++i) {
    put(src / "share/data" / (std::to_string(i) + (version == 1 ? ".old" : ".new")), std::to_string(i * version));
  }
  if (version == 2) {
    // Large enough that writing it takes a while, so a kill can land inside the write.
    std::string big(24 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
    put(src / "share/big.bin", big);
  }
}

struct TwoReleases {
  update_test::ReleaseFixture f;
  std::string v1, v2, current_path;
  std::map<std::string, std::string> want;
  std::string want_record;

  TwoReleases() {
    current_path = (f.site() / std::string(platform_name(build_platform())) / "current").string();
    make_release(f.source(), 1);
    v1 = hash_to_hex(f.publish().version_hash);
    make_release(f.source(), 2);
    Manifest two = f.publish();
    v2 = hash_to_hex(two.version_hash);
    want = snapshot(f.source());
    want_record = *write_manifest_json(two);
  }
  // A tree at release 1 with release 2 published.
  void reset_to_first() {
    fs::remove_all(f.root());
    fs::remove_all(f.state());
    put(current_path, v1 + "\n");
    ASSERT_TRUE(f.run().has_value());
    put(current_path, v2 + "\n");
  }
  void expect_converged(const std::string& where) {
    auto report = f.run();
    ASSERT_TRUE(report.has_value()) << where << ": " << update_error_display(report.error());
    EXPECT_EQ(snapshot(f.root()), want) << where;
    EXPECT_EQ(leftovers(f.root()), std::vector<std::string>{}) << where;
    EXPECT_EQ(leftovers(f.state()), std::vector<std::string>{}) << where;
    EXPECT_FALSE(fs::exists(f.state() / kSweepMarker)) << where;
    EXPECT_EQ(slurp(f.state() / kInstalledRecord), want_record) << where;
  }
};

TEST(InterruptedRun, KilledAtEachPhaseTheNextRunConverges) {
  TwoReleases r;
  for (const std::string phase : {"Started", "Downloading", "Applying", "Finished"}) {
    r.reset_to_first();
    {
      Probe probe(kProbeDir + "update_probe_v1", r.f, {"--pause-at", phase});
      ASSERT_TRUE(probe.wait_for("paused")) << phase << "\n" << probe.output();
      probe.kill();
    }
    // From the object phase until the final sweep, the marker says leftovers may exist.
    if (phase == "Downloading" || phase == "Applying") {
      EXPECT_TRUE(fs::exists(r.f.state() / kSweepMarker)) << phase;
    }
    r.f.nginx().clear_log();
    r.expect_converged(phase);
    // Every object the killed run had fetched is kept: once the tree changes had begun, the
    // next run fetches nothing.
    if (phase == "Applying" || phase == "Finished") {
      const auto requests = r.f.nginx().requests();
      EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                              [](const std::string& path) { return path.starts_with("/objects/"); }),
                0)
          << phase;
    }
  }
}

TEST(InterruptedRun, KilledWhileAFileIsBeingWrittenTheNextRunSweepsAndConverges) {
  TwoReleases r;
  // The big file's temporary exists from its creation until it is renamed into place: the
  // probe is stopped as soon as it appears and killed only if it is still there, so the kill
  // is known to land inside the write. A probe that got past the rename before it stopped
  // (possible on a busy machine) is killed too and the run is tried again.
  const fs::path temporary = r.f.root() / "share/.big.bin.update-tmp";
  bool landed_mid_write = false;
  for (int attempt = 1; attempt <= 10 && !landed_mid_write; ++attempt) {
    r.reset_to_first();
    if (::testing::Test::HasFatalFailure()) return;
    Probe probe(kProbeDir + "update_probe_v1", r.f, {});
    while (!fs::exists(temporary) && probe.running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_TRUE(probe.stop()) << probe.output();
    landed_mid_write = fs::exists(temporary);
    const auto written = landed_mid_write ? fs::file_size(temporary) : 0;
    probe.kill();
    if (landed_mid_write) {
      RecordProperty("bytes_written_at_kill", static_cast<int>(written));
      EXPECT_FALSE(leftovers(r.f.root()).empty()) << "the kill left no temporary behind";
    }
    r.expect_converged("attempt " + std::to_string(attempt));
  }
  EXPECT_TRUE(landed_mid_write) << "no kill in 10 runs landed while the big file was being written";
}

TEST(ProbeProgram, ReplacesItselfWhileRunning) {
  update_test::ReleaseFixture f;
  fs::create_directories(f.source() / "bin");
  fs::copy_file(kProbeDir + "update_probe_v2", f.source() / "bin/update-probe", fs::copy_options::none);
  put(f.source() / "bin/README", "probe release 2");
  f.publish();
  fs::create_directories(f.root() / "bin");
  fs::copy_file(kProbeDir + "update_probe_v1", f.root() / "bin/update-probe");
  fs::permissions(f.root() / "bin/update-probe", fs::perms(0750));

  Probe probe(f.root() / "bin/update-probe", f, {"--self"});
  ASSERT_TRUE(probe.wait_for("version 1")) << probe.output();
  ASSERT_TRUE(probe.wait_for("result ok")) << probe.output();
  EXPECT_NE(probe.output().find("self_updated=1"), std::string::npos) << probe.output();
  // The old program kept running after its file was replaced; its own path now starts
  // the new one.
  ASSERT_TRUE(probe.wait_for("still running version 1")) << probe.output();
  ASSERT_TRUE(probe.wait_for("version 2")) << probe.output();
  EXPECT_EQ(hash_file(f.root() / "bin/update-probe"), hash_file(kProbeDir + "update_probe_v2"));
  EXPECT_EQ(fs::status(f.root() / "bin/update-probe").permissions(), fs::perms(0750));
  EXPECT_EQ(leftovers(f.root()), std::vector<std::string>{});
  EXPECT_EQ(slurp(f.root() / "bin/README"), "probe release 2");
}

}  // namespace
