// The launcher's update check: the outcome table, the window's drain of the channel, and whole
// checks against an update service on loopback (nginx over HTTPS with a CA made at test time),
// including the relaunch after an applied update and a tree the launcher may not write.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "game-launcher/launcher_paths.hpp"
#include "game-launcher/update_driver.hpp"
#include "platform/child_guard.hpp"
#include "platform/unique_fd.hpp"
#include "scratch/scratch.hpp"
#include "support/release_fixture.hpp"
#include "support/test_pki.hpp"
#include "update-client/hash.hpp"
#include "test-paths/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace game_launcher;
using namespace update_client;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using update_test::put;

void make_suite(const fs::path& src, const std::string& version) {
  put(src / "pocklet-tessarine", "launcher " + version, true);
  put(src / "Glimvale/pocklet-sync", "sync " + version, true);
  put(src / "Vrel2/vrel2", "vrel2 " + version, true);
  put(src / "lib/libpocklet.so.1", "library " + version);
  fs::create_symlink("libpocklet.so.1", src / "lib/libpocklet.so");
}

TEST(UpdateOutcome, RunResultsMapToOutcomesStatesAndModals) {
  const fs::path root = "/opt/Pocklet Tessarine";
  const std::string permission_message =
      "Pocklet Tessarine couldn't install the update because it doesn't have permission to write to its own "
      "folder:\n\n/opt/Pocklet Tessarine\n\nMove the app to a location you own (for example your Applications or "
      "home folder) and reopen it. Your installed games are unchanged and can still be played.";
  const std::string failed_prefix =
      "The update could not be installed. Your installed games are unchanged and can still be played.\n\n";
  Hash a{}, b{};
  b[0] = 1;
  struct Case {
    const char* name;
    std::expected<UpdateReport, UpdateError> result;
    UpdateStateKind state;
    SplashAfter splash;
    std::string modal_title;
    std::string modal_message;
    std::string repair_text;
  };
  auto report = [](bool up_to_date, bool self_updated, std::uint64_t applied) {
    UpdateReport r;
    r.up_to_date = up_to_date;
    r.self_updated = self_updated;
    r.applied = applied;
    return r;
  };
  const std::string mismatch = update_error_display(HashMismatchError{a, b});
  const Case cases[] = {
      {"up to date", report(true, false, 2), UpdateStateKind::UpToDate, SplashAfter::KeepUntil, "", "", ""},
      {"applied", report(false, false, 3), UpdateStateKind::Updated, SplashAfter::RestartAt, "", "", ""},
      {"self-update keeps the last progress state", report(true, true, 0), UpdateStateKind::Installing,
       SplashAfter::RestartAt, "", "", ""},
      {"network", std::unexpected(NetworkError{"refused"}), UpdateStateKind::Offline, SplashAfter::KeepUntil, "", "",
       ""},
      {"decode", std::unexpected(DecodeError{"bad json"}), UpdateStateKind::Failed, SplashAfter::KeepUntil,
       "Update Failed", failed_prefix + "update artifact failed verification: could not decode artifact: bad json", ""},
      {"hash mismatch", std::unexpected(HashMismatchError{a, b}), UpdateStateKind::Failed, SplashAfter::KeepUntil,
       "Update Failed", failed_prefix + "update artifact failed verification: " + mismatch, ""},
      {"other", std::unexpected(OtherError{"refusing to update a foreign folder"}), UpdateStateKind::Failed,
       SplashAfter::KeepUntil, "Update Failed", failed_prefix + "refusing to update a foreign folder", ""},
      {"repair", std::unexpected(RepairError{"lib/x", io_error(ENOENT)}), UpdateStateKind::RepairNeeded,
       SplashAfter::Active, "", "", "could not repair lib/x: No such file or directory"},
      {"permission denied", std::unexpected(io_error(EACCES)), UpdateStateKind::Failed, SplashAfter::KeepUntil,
       "Update Needs Write Access", permission_message, ""},
      {"read-only file system", std::unexpected(io_error(EROFS)), UpdateStateKind::Failed, SplashAfter::KeepUntil,
       "Update Needs Write Access", permission_message, ""},
      {"other file-system error", std::unexpected(io_error(ENOSPC)), UpdateStateKind::Failed, SplashAfter::KeepUntil,
       "Update Failed", failed_prefix + "io error: No space left on device", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateState state = update_state::Installing{};
    const CheckEnded ended = apply_outcome(outcome_of(c.result), state, root);
    EXPECT_EQ(update_state_kind(state), c.state);
    EXPECT_EQ(ended.splash, c.splash);
    EXPECT_EQ(ended.modal ? ended.modal->title : "", c.modal_title);
    EXPECT_EQ(ended.modal ? ended.modal->message : "", c.modal_message);
    if (auto* updated = std::get_if<update_state::Updated>(&state)) {
      EXPECT_EQ(updated->count, 3u);
    }
    if (auto* repair = std::get_if<update_state::RepairNeeded>(&state)) {
      EXPECT_EQ(repair->text, c.repair_text);
    }
  }
}

TEST(UpdateDrain, ProgressReplacesTheStateAndTheCheckEndsOnce) {
  auto [tx, rx] = common::channel<UpdateMessage>();
  std::optional<UpdateReceiver> held = std::move(rx);
  UpdateState state = update_state::Checking{};
  EXPECT_FALSE(drain_update_messages(held, state, "/root"));

  update_message::Downloading downloading;
  downloading.objects_done = 1;
  downloading.objects_total = 4;
  downloading.bytes_done = 10;
  downloading.bytes_total = 40;
  downloading.name = "Vrel2/vrel2";
  (void)tx.send(update_message::Checking{});
  (void)tx.send(downloading);
  EXPECT_FALSE(drain_update_messages(held, state, "/root")) << "all pending messages, no end";
  ASSERT_EQ(update_state_kind(state), UpdateStateKind::Downloading);
  EXPECT_EQ(std::get<update_state::Downloading>(state).name, "Vrel2/vrel2");
  EXPECT_EQ(std::get<update_state::Downloading>(state).bytes_done, 10u);

  (void)tx.send(update_message::Installing{});
  (void)tx.send(UpdateFinished{update_outcome::Applied{3}});
  (void)tx.send(update_message::Checking{});  // never read
  auto ended = drain_update_messages(held, state, "/root");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->splash, SplashAfter::RestartAt);
  EXPECT_FALSE(held.has_value());
  EXPECT_EQ(update_state_kind(state), UpdateStateKind::Updated);
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(drain_update_messages(held, state, "/root"));

  // A worker that ends without an outcome: the installation needs a repair.
  auto [tx2, rx2] = common::channel<UpdateMessage>();
  std::optional<UpdateReceiver> second = std::move(rx2);
  (void)tx2.send(update_message::Checking{});
  { auto gone = std::move(tx2); }
  ended = drain_update_messages(second, state, "/root");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->splash, SplashAfter::Active);
  ASSERT_EQ(update_state_kind(state), UpdateStateKind::RepairNeeded);
  EXPECT_EQ(std::get<update_state::RepairNeeded>(state).text, kCheckStoppedText);
  EXPECT_FALSE(second.has_value());
}

struct CheckRun {
  UpdateState state;
  CheckEnded ended;
  std::vector<UpdateStateKind> seen;  // the states one frame after another
};

// One check on its worker thread, drained as the window's frames would.
CheckRun run_check(const fs::path& root, const UpdateCheckOptions& options) {
  BackgroundWork work;
  std::optional<UpdateReceiver> rx = start_update_check(work, root, options);
  CheckRun run{update_state::Checking{}, {}, {}};
  const auto give_up = Clock::now() + 120s;
  for (;;) {
    auto ended = drain_update_messages(rx, run.state, root);
    if (run.seen.empty() || run.seen.back() != update_state_kind(run.state)) {
      run.seen.push_back(update_state_kind(run.state));
    }
    if (ended) {
      run.ended = *ended;
      return run;
    }
    if (Clock::now() > give_up) throw std::runtime_error("the check never ended");
    std::this_thread::sleep_for(1ms);
  }
}

class UpdateCheck : public ::testing::Test {
 protected:
  UpdateCheckOptions options() {
    // Two trailing slashes: requests still go to the base followed by one "/".
    return UpdateCheckOptions{f_.nginx().base_url() + "//", update_test::test_pki().ca_cert};
  }
  update_test::ReleaseFixture f_;
  pocklet_test::ScopedEnv env_{kInstallRootVariable, f_.root().string()};
};

TEST_F(UpdateCheck, OfflineAppliedUpToDateFailedAndRepairNeeded) {
  // Nothing listens: offline, and the installed tree stays usable.
  int closed_port = 0;
  {
    update_test::ReleaseFixture gone;
    closed_port = gone.nginx().port();
  }
  auto offline = run_check(f_.root(), {"https://127.0.0.1:" + std::to_string(closed_port) + "/", std::nullopt});
  EXPECT_EQ(update_state_kind(offline.state), UpdateStateKind::Offline);
  EXPECT_EQ(offline.ended.splash, SplashAfter::KeepUntil);
  EXPECT_FALSE(offline.ended.modal);

  make_suite(f_.source(), "1");
  f_.publish();
  auto applied = run_check(f_.root(), options());
  ASSERT_EQ(update_state_kind(applied.state), UpdateStateKind::Updated) << "seen " << applied.seen.size();
  EXPECT_EQ(std::get<update_state::Updated>(applied.state).count, 8u) << "every entry of the release is planned";
  EXPECT_EQ(applied.ended.splash, SplashAfter::RestartAt);
  EXPECT_EQ(update_test::snapshot(f_.root()).count("Vrel2/vrel2"), 1u);
  EXPECT_EQ(update_test::slurp(f_.root() / "Vrel2/vrel2"), "vrel2 1");
  EXPECT_TRUE(fs::exists(f_.root() / ".state/installed.json")) << "the record lies in the root's state folder";
  EXPECT_TRUE(fs::is_directory(f_.root() / ".state/staging/objects"));
  const auto requests = f_.nginx().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front(), "/" + std::string(platform_name(build_platform())) + "/current");

  auto up_to_date = run_check(f_.root(), options());
  EXPECT_EQ(update_state_kind(up_to_date.state), UpdateStateKind::UpToDate);
  EXPECT_EQ(up_to_date.ended.splash, SplashAfter::KeepUntil);

  // A served object that is not what its name says.
  fs::remove_all(f_.source());
  make_suite(f_.source(), "2");
  f_.publish();
  put(f_.site() / "objects" / hash_to_hex(hash_bytes(std::string("vrel2 2"))), "vrel2 X");
  auto failed = run_check(f_.root(), options());
  EXPECT_EQ(update_state_kind(failed.state), UpdateStateKind::Failed);
  ASSERT_TRUE(failed.ended.modal);
  EXPECT_EQ(failed.ended.modal->title, "Update Failed");
  EXPECT_NE(failed.ended.modal->message.find("\n\nupdate artifact failed verification: hash mismatch for object "),
            std::string::npos)
      << failed.ended.modal->message;
  EXPECT_EQ(update_test::slurp(f_.root() / "Vrel2/vrel2"), "vrel2 1") << "the installed version still plays";

  // The service is gone and the installed links cannot be repaired.
  fs::remove(f_.root() / "lib/libpocklet.so");
  fs::remove(f_.root() / "lib/libpocklet.so.1");
  fs::remove(f_.site() / std::string(platform_name(build_platform())) / "current");
  auto repair = run_check(f_.root(), options());
  ASSERT_EQ(update_state_kind(repair.state), UpdateStateKind::RepairNeeded);
  EXPECT_EQ(std::get<update_state::RepairNeeded>(repair.state).text.rfind("could not repair lib/libpocklet.so: ", 0),
            0u);
  EXPECT_EQ(repair.ended.splash, SplashAfter::Active);
}

// The update check trusts a private CA when its setting names one, and only then: the test
// service's certificate comes from a CA made at test time.
TEST_F(UpdateCheck, ThePrivateCaOfTheSettingIsTrusted) {
  make_suite(f_.source(), "1");
  f_.publish();
  pocklet_test::ScopedEnv env(kUpdateUrlVariable, f_.nginx().base_url() + "/");
  env.set(kUpdateCaVariable, std::nullopt);
  EXPECT_EQ(default_update_check_options().ca_file, std::nullopt);
  auto untrusted = run_check(f_.root(), default_update_check_options());
  EXPECT_EQ(update_state_kind(untrusted.state), UpdateStateKind::Offline);

  env.set(kUpdateCaVariable, update_test::test_pki().ca_cert.string());
  auto trusted = run_check(f_.root(), default_update_check_options());
  EXPECT_EQ(update_state_kind(trusted.state), UpdateStateKind::Updated);
  EXPECT_EQ(update_test::slurp(f_.root() / "Vrel2/vrel2"), "vrel2 1");
}

// After a check the tree's desktop entries name the tree (releases carry none); a folder the
// update run refuses to change gets none either.
TEST_F(UpdateCheck, TheCheckWritesEntriesOnlyInATreeItMayChange) {
  make_suite(f_.source(), "1");
  f_.publish();
  ASSERT_EQ(update_state_kind(run_check(f_.root(), options()).state), UpdateStateKind::Updated);
  const std::string vrel2 = update_test::slurp(f_.root() / "share/applications/vrel2.desktop");
  EXPECT_NE(vrel2.find("\nExec=\"" + (f_.root() / "Vrel2/vrel2").string() + "\"\n"), std::string::npos) << vrel2;
  EXPECT_FALSE(fs::exists(f_.root() / "share/applications/renewbox.desktop")) << "not in this tree";

  const fs::path foreign = f_.root().parent_path() / "foreign";
  put(foreign / "pocklet-tessarine", "someone else's file", true);
  pocklet_test::ScopedEnv root_env(kInstallRootVariable, foreign.string());
  EXPECT_EQ(update_state_kind(run_check(foreign, options()).state), UpdateStateKind::Failed);
  EXPECT_FALSE(fs::exists(foreign / "share"));
}

// A release without Glimvale/ leaves the settings the user wrote there, and the launcher's log
// names the folder it kept and how many such files it holds.
TEST_F(UpdateCheck, AFolderTheReleaseDropsStaysWithTheUsersFilesAndTheLogSaysSo) {
  pocklet_test::ScratchDir logs{"gl-update-log"};
  pocklet_test::ScopedEnv filter("POCKLET_LOG", "game_launcher=info");
  ASSERT_TRUE(common::log::install({"warn", logs / "launcher.log", "game_launcher"}));
  struct ResetLog {
    ~ResetLog() { common::log::testing::reset(); }
  } reset_log;

  make_suite(f_.source(), "1");
  f_.publish();
  ASSERT_EQ(update_state_kind(run_check(f_.root(), options()).state), UpdateStateKind::Updated);
  put(f_.root() / "Glimvale/quenby.ini", "[sync]\nhost = mine\n");

  fs::remove_all(f_.source() / "Glimvale");
  f_.publish();
  ASSERT_EQ(update_state_kind(run_check(f_.root(), options()).state), UpdateStateKind::Updated);
  EXPECT_EQ(update_test::slurp(f_.root() / "Glimvale/quenby.ini"), "[sync]\nhost = mine\n");
  EXPECT_FALSE(fs::exists(f_.root() / "Glimvale/pocklet-sync"));
  const std::string log = update_test::slurp(logs / "launcher.log");
  EXPECT_NE(log.find(" INFO game_launcher: kept the folder " + (f_.root() / "Glimvale").string() +
                     ", which the update dropped: it holds 1 file no release installed"),
            std::string::npos)
      << log;
}

// Reads a child's output line by line, waiting at most a given time for each.
class LineReader {
 public:
  explicit LineReader(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  std::optional<std::string> next(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd entry{fd_.get(), POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[512];
      const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The next line that starts with `prefix`.
  std::optional<std::string> next_starting(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto line = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!line) return std::nullopt;
      if (line->rfind(prefix, 0) == 0) return line;
    }
    return std::nullopt;
  }

 private:
  platform::UniqueFd fd_;
  std::string buffer_;
};

struct Probe {
  platform::ChildGuard child;
  platform::UniqueFd input;  // closing it ends the probe (and a relaunched one)
  std::unique_ptr<LineReader> output;
};

Probe start_probe(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  platform::UniqueFd in_read(in[0]), out_write(out[1]);
  Probe probe{{}, platform::UniqueFd(in[1]), std::make_unique<LineReader>(platform::UniqueFd(out[0]))};
  platform::SpawnOptions options;
  options.stdin_fd = in_read.get();
  options.stdout_fd = out_write.get();
  auto child = platform::spawn(argv, options);
  if (!child) throw std::runtime_error("cannot start the probe");
  probe.child = std::move(*child);
  return probe;
}

bool lock_is_free(const fs::path& lock_file) {
  platform::UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CLOEXEC));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

TEST_F(UpdateCheck, AnAppliedUpdateRelaunchesALauncherThatTakesTheLock) {
  make_suite(f_.source(), "1");
  f_.publish();
  pocklet_test::ScopedEnv url(kUpdateUrlVariable, f_.nginx().base_url() + "//");
  Probe probe = start_probe({test_paths::value("UPDATE_PROBE"), "--ca", update_test::test_pki().ca_cert.string()});
  auto& out = *probe.output;

  auto first = out.next_starting("locked ", 60s);
  ASSERT_TRUE(first);
  auto ended = out.next_starting("ended ", 120s);
  ASSERT_TRUE(ended);
  const auto applied_at = Clock::now();
  EXPECT_EQ(*ended, "ended Updated 8 RestartAt");
  ASSERT_TRUE(out.next_starting("relaunching", 30s));
  auto second = out.next_starting("locked ", 60s);
  const auto relocked_at = Clock::now();
  ASSERT_TRUE(second) << "the new launcher never took the lock";
  EXPECT_NE(*second, *first) << "a new process holds the lock";
  const double seconds = std::chrono::duration<double>(relocked_at - applied_at).count();
  RecordProperty("applied_to_new_lock_ms", static_cast<int>(seconds * 1000));
  std::printf("applied to new lock: %.3f s (restart delay %.1f s)\n", seconds, kRestartDelaySeconds);
  EXPECT_GE(seconds, 0.85) << "relaunched before the restart delay";
  // Only a hang limit: process start-up on a loaded machine takes seconds.
  EXPECT_LT(seconds, 60.0);

  auto status = probe.child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the old launcher ends with status 0";
  const fs::path lock_file = f_.root() / ".state/launcher.lock";
  EXPECT_FALSE(lock_is_free(lock_file)) << "the new launcher holds the lock";
  EXPECT_EQ(out.next_starting("ended ", 120s).value_or(""), "ended UpToDate 0 KeepUntil");

  probe.input.reset();  // the relaunched probe reads the same input
  const auto give_up = Clock::now() + 30s;
  while (!lock_is_free(lock_file) && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(lock_is_free(lock_file));
}

TEST_F(UpdateCheck, ATreeTheLauncherCannotWriteEndsInPermissionDenied) {
  make_suite(f_.source(), "1");
  f_.publish();
  ASSERT_EQ(update_state_kind(run_check(f_.root(), options()).state), UpdateStateKind::Updated);
  fs::remove_all(f_.source());
  make_suite(f_.source(), "2");
  f_.publish();

  // The launcher runs as a user who owns the tree's state but may not write the tree itself:
  // as root, the probe drops to an unprivileged user, for whom the folder's mode counts.
  const fs::path ca = f_.root() / ".state/ca.pem";
  fs::copy_file(update_test::test_pki().ca_cert, ca);
  std::vector<std::string> argv{test_paths::value("UPDATE_PROBE"), "--ca", ca.string()};
  if (::geteuid() == 0) {
    const fs::path top = f_.root().parent_path();
    ASSERT_EQ(std::system(("chown -R 65534:65534 '" + top.string() + "'").c_str()), 0);
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  for (const char* folder : {"", "Vrel2", "Glimvale", "lib"}) fs::permissions(f_.root() / folder, fs::perms(0555));
  pocklet_test::ScopedEnv url(kUpdateUrlVariable, f_.nginx().base_url() + "/");
  Probe probe = start_probe(argv);
  auto ended = probe.output->next_starting("ended ", 120s);
  for (const char* folder : {"", "Vrel2", "Glimvale", "lib"}) fs::permissions(f_.root() / folder, fs::perms(0755));
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, "ended Failed 0 KeepUntil Update Needs Write Access");
  auto message = probe.output->next_starting("message ", 10s);
  ASSERT_TRUE(message);
  EXPECT_NE(message->find("permission to write to its own folder:"), std::string::npos);
  EXPECT_EQ(update_test::slurp(f_.root() / "Vrel2/vrel2"), "vrel2 1");
}

}  // namespace
