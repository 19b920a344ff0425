// The desktop entries of an install tree, in folders whose names hold the characters the
// entry format treats specially: each entry passes desktop-file-validate, and GLib's launcher
// (gio launch) starts the right program in the right folder from it, a folder whose name
// holds a '%' too.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "game-launcher/desktop_entries.hpp"
#include "platform/child_guard.hpp"
#include "platform/unique_fd.hpp"
#include "scratch/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using pocklet_test::read_text;
using namespace game_launcher;
using namespace std::chrono_literals;

struct ToolRun {
  int status = -1;
  std::string output;
};

// Runs a tool with its output (both streams) collected.
ToolRun run(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  platform::UniqueFd read_end(fds[0]), write_end(fds[1]);
  platform::SpawnOptions options;
  options.stdout_fd = options.stderr_fd = write_end.get();
  auto child = platform::spawn(argv, options);
  write_end.reset();
  ToolRun result;
  if (!child) return result;
  char buffer[512];
  for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;) result.output.append(buffer, n);
  result.status = child->wait().value_or(-1);
  return result;
}

// A stand-in program that records how it was started: its path ($0), working folder and
// argument count.
void stub(const fs::path& path, const fs::path& record) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n%s\\n%s\\n' \"$0\" \"$PWD\" \"$#\" > '" << record.string()
                      << ".tmp'\nmv '" << record.string() << ".tmp' '" << record.string() << "'\n";
  fs::permissions(path, fs::perms::owner_all);
}

TEST(DesktopEntries, EveryProgramOfATreeGetsAValidEntryThatStartsIt) {
  pocklet_test::ScratchDir dir{"entries"};
  const char* names[] = {
      "plain",           "with space",      "per%cent",     "per%fcent field code",      "dollar$HOME",
      "back`quote`",     "back\\slash",     "quote\"d",     "apostrophe's",              "semi;colon",
      "equals=sign",     "h#sh",            "tilde~",       "a\\$b\\`c\\\"d",            "caf\xc3\xa9",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const fs::path root = dir / name;
    const fs::path record = dir / "started";
    for (const DesktopProgram& program : desktop_programs()) stub(root / program.executable, record);

    auto written = write_desktop_entries(root);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, desktop_programs().size());
    for (const DesktopProgram& program : desktop_programs()) {
      SCOPED_TRACE(program.id);
      const fs::path entry = root / "share/applications" / (std::string(program.id) + ".desktop");
      const ToolRun validated = run({"desktop-file-validate", entry.string()});
      EXPECT_EQ(validated.status, 0) << validated.output;
      EXPECT_EQ(validated.output, "") << read_text(entry);
      EXPECT_NE(read_text(entry).find("\nStartupWMClass=" + std::string(program.wm_class) + "\n"), std::string::npos);

      fs::remove(record);
      const ToolRun launched = run({"gio", "launch", entry.string()});
      ASSERT_EQ(launched.status, 0) << launched.output << read_text(entry);
      const auto give_up = std::chrono::steady_clock::now() + 60s;
      while (!fs::exists(record) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
      const fs::path executable = root / program.executable;
      EXPECT_EQ(read_text(record), executable.string() + "\n" + executable.parent_path().string() + "\n0\n");
    }
  }
}

TEST(DesktopEntries, OnlyChangedEntriesOfPresentProgramsAreWritten) {
  pocklet_test::ScratchDir dir{"entries"};
  const fs::path root = dir / "tree";
  stub(root / "pocklet-tessarine", dir / "started");
  stub(root / "Vrel2/vrel2", dir / "started");
  EXPECT_EQ(write_desktop_entries(root).value_or(99), 2u);
  const fs::path folder = root / "share/applications";
  EXPECT_TRUE(fs::exists(folder / "pocklet-tessarine.desktop"));
  EXPECT_TRUE(fs::exists(folder / "vrel2.desktop"));
  EXPECT_FALSE(fs::exists(folder / "renewbox.desktop")) << "no entry for a program that is not there";

  // An entry another install wrote (a release carried it) is put right; a right one stays.
  const std::string own = read_text(folder / "vrel2.desktop");
  std::ofstream(folder / "vrel2.desktop") << "[Desktop Entry]\nType=Application\nName=vrel2\nExec=/publisher/Vrel2/vrel2\n";
  EXPECT_EQ(write_desktop_entries(root).value_or(99), 1u);
  EXPECT_EQ(read_text(folder / "vrel2.desktop"), own);
}

TEST(DesktopEntries, APathAnEntryCannotHoldWritesNothing) {
  pocklet_test::ScratchDir dir{"entries"};
  for (const char* name : {"not \xff UTF-8", "line\nbreak", "tab\there"}) {
    SCOPED_TRACE(name);
    const fs::path root = dir / name;
    stub(root / "pocklet-tessarine", dir / "started");
    auto written = write_desktop_entries(root);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("cannot be written in a desktop entry"), std::string::npos) << written.error();
    EXPECT_FALSE(fs::exists(root / "share/applications"));
  }
}

}  // namespace
