// Two launchers on one install root, run as real processes: the second exits at once, a
// program started by the first never holds the lock, and lock-file failures are errors.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/child_guard.hpp"
#include "platform/unique_fd.hpp"
#include "scratch/planted.hpp"
#include "scratch/scratch.hpp"
#include "test-paths/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;
using pocklet_test::Planted;
using pocklet_test::ScopedEnv;
using pocklet_test::ScratchDir;

struct Pipe {
  UniqueFd read_end, write_end;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
};

// One run of the lock probe with its three standard streams on pipes.
class Probe {
 public:
  explicit Probe(std::vector<std::string> extra = {}) {
    Pipe in, out, err;
    std::vector<std::string> argv{test_paths::value("LOCK_PROBE")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    platform::SpawnOptions options;
    options.stdin_fd = in.read_end.get();
    options.stdout_fd = out.write_end.get();
    options.stderr_fd = err.write_end.get();
    auto started = platform::spawn(argv, options);
    if (!started) throw std::runtime_error("cannot start the probe");
    child_ = std::move(*started);
    stdin_ = std::move(in.write_end);
    stdout_ = std::move(out.read_end);
    stderr_ = std::move(err.read_end);
  }

  // The next line of standard output; empty at its end or after a minute without one.
  std::string line() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (true) {
      if (auto at = pending_.find('\n'); at != std::string::npos) {
        std::string text = pending_.substr(0, at);
        pending_.erase(0, at + 1);
        return text;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{stdout_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buffer[256];
      const ssize_t got = ::read(stdout_.get(), buffer, sizeof buffer);
      if (got <= 0) return {};
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }
  // Closes standard input (the probe then lets go of its lock) and returns the exit status.
  int finish() {
    stdin_.reset();
    auto status = child_.wait();
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
  }
  // The same, but a probe still running after a minute is killed: -2.
  int finish_within_a_minute() {
    stdin_.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      auto state = child_.poll();
      if (!state) return -1;
      if (*state == platform::ChildState::Exited) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        child_.kill_and_reap();
        return -2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto status = child_.exit_status();
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
  std::string error_output() {
    std::string text;
    char buffer[256];
    ssize_t got;
    while ((got = ::read(stderr_.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    return text;
  }

 private:
  platform::ChildGuard child_;
  UniqueFd stdin_, stdout_, stderr_;
  std::string pending_;
};

constexpr const char* kAlreadyRunning = "another Pocklet Tessarine launcher is already running; exiting";

TEST(InstanceLock, SecondLauncherOnOneRootExitsAtOnceAndAThirdLocksAfterTheFirst) {
  ScratchDir scratch("gl-lock");
  fs::create_directories(scratch / "tree");
  ScopedEnv env("POCKLET_INSTALL_ROOT", (scratch / "tree").string());
  env.set("POCKLET_TESSARINE_HOME", (scratch / "home").string());
  env.set("POCKLET_LOG", "warn");

  Probe first;
  ASSERT_EQ(first.line(), "locked");
  EXPECT_TRUE(fs::is_regular_file(scratch / "tree" / ".state" / "launcher.lock"));

  Probe second;
  EXPECT_EQ(second.finish(), 0);
  EXPECT_EQ(second.line(), "");
  EXPECT_NE(second.error_output().find(kAlreadyRunning), std::string::npos);

  // Without the variable the same tree keeps its lock in the product state folder instead.
  {
    ScopedEnv unset("POCKLET_INSTALL_ROOT", std::nullopt);
    Probe elsewhere;
    EXPECT_EQ(elsewhere.line(), "locked");
    EXPECT_EQ(elsewhere.finish(), 0);
    EXPECT_TRUE(fs::exists(scratch / "home" / "state" / "launcher" / "updater"));
  }

  EXPECT_EQ(first.finish(), 0);
  Probe third;
  EXPECT_EQ(third.line(), "locked");
  EXPECT_EQ(third.finish(), 0);
}

TEST(InstanceLock, ProgramStartedByTheLauncherDoesNotHoldTheLock) {
  ScratchDir scratch("gl-lock");
  ScopedEnv env("POCKLET_INSTALL_ROOT", (scratch / "tree").string());
  env.set("POCKLET_LOG", "warn");

  Probe first({"--spawn", "/bin/sleep", "120"});
  ASSERT_EQ(first.line(), "locked");
  const std::string child_line = first.line();
  ASSERT_EQ(child_line.rfind("child ", 0), 0u) << child_line;
  const pid_t child = static_cast<pid_t>(std::stoi(child_line.substr(6)));
  EXPECT_EQ(first.finish(), 0);

  EXPECT_EQ(::kill(child, 0), 0) << "the started program ended with the launcher";
  Probe third;
  EXPECT_EQ(third.line(), "locked") << third.error_output();
  EXPECT_EQ(third.finish(), 0);
  ::kill(child, SIGKILL);
}

TEST(InstanceLock, LockFileFailuresAreErrorsWithNonZeroExit) {
  struct Case {
    const char* name;
    void (*arrange)(const fs::path& root);
    const char* message;
  };
  const Case cases[] = {
      {"root is a file, so no state folder", [](const fs::path& root) { std::ofstream(root) << "x"; },
       "cannot create the launcher's state folder"},
      {"lock path is a folder",
       [](const fs::path& root) { fs::create_directories(root / ".state" / "launcher.lock"); },
       "cannot open the launcher lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch("gl-lock");
    c.arrange(scratch / "tree");
    ScopedEnv env("POCKLET_INSTALL_ROOT", (scratch / "tree").string());
    env.set("POCKLET_LOG", std::nullopt);  // errors are written even with no filter set
    Probe probe;
    EXPECT_EQ(probe.finish(), 1);
    EXPECT_EQ(probe.line(), "");
    const std::string errors = probe.error_output();
    EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    EXPECT_EQ(errors.find(kAlreadyRunning), std::string::npos) << errors;
  }
}

// Whatever stands as launcher.lock and is not a regular file is refused at once, never
// waited on or opened through: the launcher says what it found and exits, the user's file a
// link points to keeps its content, and no file appears where a dangling link points.
TEST(InstanceLock, ALockThatIsNotARegularFileIsRefusedAtOnce) {
  for (const Planted kind : pocklet_test::kEveryPlanted) {
    SCOPED_TRACE(pocklet_test::planted_name(kind));
    ScratchDir scratch("gl-lock");
    const pocklet_test::PlantedPlace place(scratch / "elsewhere");
    const fs::path lock = scratch / "tree" / ".state" / "launcher.lock";
    place.plant(kind, lock);
    ScopedEnv env("POCKLET_INSTALL_ROOT", (scratch / "tree").string());
    env.set("POCKLET_LOG", std::nullopt);
    Probe probe;
    EXPECT_EQ(probe.finish_within_a_minute(), 1);
    EXPECT_EQ(probe.line(), "");
    const std::string errors = probe.error_output();
    EXPECT_NE(errors.find("cannot open the launcher lock " + lock.string() + ": " +
                          pocklet_test::planted_refusal(kind) + "\n"),
              std::string::npos)
        << errors;
    EXPECT_TRUE(place.untouched());
  }
}

// A lock file left with content by someone keeps it: the launcher only locks it.
TEST(InstanceLock, AnExistingLockFileIsLockedNotTruncated) {
  ScratchDir scratch("gl-lock");
  const fs::path lock = scratch / "tree" / ".state" / "launcher.lock";
  fs::create_directories(lock.parent_path());
  std::ofstream(lock) << "left here\n";
  ScopedEnv env("POCKLET_INSTALL_ROOT", (scratch / "tree").string());
  env.set("POCKLET_LOG", "warn");
  Probe probe;
  ASSERT_EQ(probe.line(), "locked") << probe.error_output();
  EXPECT_EQ(fs::file_size(lock), 10u);
  EXPECT_EQ(probe.finish(), 0);
}

}  // namespace
