#include "platform/child_guard.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(ChildGuard, DroppingKillsAndReaps) {
  pid_t pid = -1;
  {
    auto child = platform::spawn({"sleep", "30"});
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    EXPECT_EQ(child->poll().value(), platform::ChildState::Running);
  }
  // Reaped, so not even a zombie is left: signal 0 finds nothing.
  EXPECT_FALSE(process_exists(pid));
}

TEST(ChildGuard, PassesArgumentsWorkingFolderAndEnvironment) {
  const auto dir = std::filesystem::temp_directory_path() / ("child-guard-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  platform::SpawnOptions options;
  options.working_dir = dir;
  options.extra_env = {"CHILD_GUARD_TEST=yes"};
  auto child = platform::spawn({"/bin/sh", "-c", "printf '%s|%s|%s' \"$PWD\" \"$CHILD_GUARD_TEST\" \"$1\" > out", "sh",
                                "arg with space"},
                               options);
  ASSERT_TRUE(child);
  const int status = child->wait().value();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(dir / "out");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, dir.string() + "|yes|arg with space");
  std::filesystem::remove_all(dir);
}

TEST(ChildGuard, MissingProgramIsAnError) {
  auto child = platform::spawn({"/nonexistent/program"});
  // posix_spawn reports exec failure either as an error or as exit status 127.
  if (child) {
    const int status = child->wait().value();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127);
  } else {
    EXPECT_EQ(child.error(), ENOENT);
  }
}

}  // namespace
