// The updater's start-up and logging as a user meets them: the real program started as a
// child process on a private X server, ending by itself after a few frames (its screenshot
// switch), with its standard error and its log file read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "../platform-gui/private_x_server.hpp"
#include "common/version.hpp"
#include "platform/child_guard.hpp"
#include "renewbox-gui/logging.hpp"
#include "scratch/scratch.hpp"
#include "test-paths/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct ProgramRun {
  int status = -1;
  std::string stderr_text;
  bool exited_ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child inherits this environment; each test adds its own switches.
    env_.set("POCKLET_LOG", std::nullopt);
    env_.set("NO_COLOR", std::nullopt);
    env_.set("RENEWBOX_MOCK", "1");
    env_.set("POCKLET_TESSARINE_HOME", home().string());
  }
  fs::path home() const { return scratch_.path() / "home"; }
  fs::path log_file() const { return home() / "state" / "renewbox" / "renewbox.log"; }

  ProgramRun run(std::vector<std::string> env = {}) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    platform::SpawnOptions options;
    options.stderr_fd = fds[1];
    options.extra_env = {"POCKLET_SCREENSHOT=" + (scratch_.path() / "shot.png").string(),
                         "POCKLET_SCREENSHOT_FRAMES=3", "POCKLET_TEST_CLOCK=1"};
    if (!x_.display().empty()) options.extra_env.push_back("DISPLAY=" + x_.display());
    options.extra_env.insert(options.extra_env.end(), env.begin(), env.end());
    auto child = platform::spawn({test_paths::value("RENEWBOX_PATH")}, options);
    ::close(fds[1]);
    ProgramRun result;
    if (!child) {
      ::close(fds[0]);
      ADD_FAILURE() << "cannot start the program";
      return result;
    }
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) result.stderr_text.append(buffer, n);
    ::close(fds[0]);
    result.status = child->wait().value_or(-1);
    return result;
  }

  pocklet_test::ScratchDir scratch_{"rbx-start"};
  pocklet_test::ScopedEnv env_;
  gui_test::PrivateXServer x_;
};

TEST_F(Startup, TwoRunsAppendToTheLogFileEachBeginningWithItsPath) {
  const ProgramRun first = run();
  ASSERT_TRUE(first.exited_ok()) << first.status << first.stderr_text;
  const ProgramRun second = run();
  ASSERT_TRUE(second.exited_ok()) << second.stderr_text;
  const std::string file = read_all(log_file());
  const std::string first_record = " INFO renewbox::logging: logging to " + log_file().string() + "\n";
  EXPECT_EQ(count(file, first_record), 2u) << file;
  const std::string first_line = file.substr(0, file.find('\n') + 1);
  EXPECT_THAT(first_line, ::testing::EndsWith(" INFO renewbox::logging: renewbox " +
                                              std::string(common::version::kVersion) + " (" +
                                              std::string(common::version::kBuildDate) + ")\n"))
      << "the run's first record names the program and its version";
  EXPECT_THAT(file.substr(first_line.size(), file.find('\n', first_line.size()) + 1 - first_line.size()),
              ::testing::EndsWith(first_record))
      << "the next one names the file";
  EXPECT_THAT(file, Not(HasSubstr("\x1b["))) << "the file never has colour codes";
  // Standard error carries the same record; not a terminal here, so without colour codes.
  EXPECT_THAT(first.stderr_text, HasSubstr("logging to " + log_file().string()));
  EXPECT_THAT(first.stderr_text, Not(HasSubstr("\x1b[")));
  EXPECT_TRUE(fs::exists(scratch_.path() / "shot.png"));
}

TEST_F(Startup, NoColorGivesPlainStandardError) {
  const ProgramRun plain = run({"NO_COLOR=1"});
  ASSERT_TRUE(plain.exited_ok()) << plain.stderr_text;
  EXPECT_THAT(plain.stderr_text, HasSubstr("  INFO renewbox::logging: logging to "));
  EXPECT_THAT(plain.stderr_text, Not(HasSubstr("\x1b[")));
}

TEST_F(Startup, AnEmptyFilterLetsNothingThroughAndADamagedOneFallsBackToTheDefault) {
  const ProgramRun silent = run({"POCKLET_LOG="});
  ASSERT_TRUE(silent.exited_ok());
  EXPECT_EQ(silent.stderr_text, "");
  EXPECT_EQ(read_all(log_file()), "") << "the file is opened but nothing is written";
  const ProgramRun fallback = run({"POCKLET_LOG=debug,renewbox=loud"});
  ASSERT_TRUE(fallback.exited_ok());
  EXPECT_EQ(count(read_all(log_file()), "logging to"), 1u);
  EXPECT_THAT(read_all(log_file()), Not(HasSubstr("DEBUG")));
}

// A file where the state folder should be (a read-only volume behaves the same): the program
// runs with standard error only, and says there why it has no log file.
TEST_F(Startup, WithoutAUsableStateFolderTheProgramLogsToStandardErrorOnly) {
  fs::create_directories(home());
  std::ofstream(home() / "state") << "not a folder";
  const ProgramRun run_ = run({"NO_COLOR=1", "POCKLET_LOG=info"});
  ASSERT_TRUE(run_.exited_ok()) << run_.stderr_text;
  EXPECT_THAT(run_.stderr_text, HasSubstr(" WARN renewbox::logging: could not open the log file " +
                                          (home() / "state" / "renewbox" / "renewbox.log").string() +
                                          ": Not a directory; logging to standard error only\n"));
  EXPECT_THAT(run_.stderr_text, Not(HasSubstr("logging to /")));
}

TEST_F(Startup, WithoutADisplayTheProgramEndsWithStatus1AndTheError) {
  env_.set("DISPLAY", std::nullopt);
  env_.set("WAYLAND_DISPLAY", std::nullopt);
  env_.set("SDL_VIDEODRIVER", std::nullopt);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  platform::SpawnOptions options;
  options.stderr_fd = fds[1];
  auto child = platform::spawn({test_paths::value("RENEWBOX_PATH")}, options);
  ::close(fds[1]);
  ASSERT_TRUE(child);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(fds[0]);
  const int status = child->wait().value_or(-1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_THAT(text, HasSubstr("Error: "));
}

TEST(Logging, DefaultFilterAndFilePlace) {
  pocklet_test::ScopedEnv env("POCKLET_TESSARINE_HOME", "/srv/pocklet");
  EXPECT_EQ(renewbox_gui::log_file_path(), fs::path("/srv/pocklet/state/renewbox/renewbox.log"));
  const auto setup = renewbox_gui::logging_setup();
  EXPECT_EQ(setup.default_filter, "warn,renewbox=info,renewbox_gui=info,pocklet_device=info,pocklet_usb=info");
  EXPECT_EQ(setup.init_target, "renewbox::logging");
}

}  // namespace
