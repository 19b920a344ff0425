#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// Run by the durability test under strace: one write of the named target, then exit.
[[maybe_unused]] const bool kWriteOnceChild = [] {
  if (const char* target = std::getenv("ATOMIC_FILE_TEST_WRITE_ONCE")) {
    ::_exit(common::write_file_atomic(target, "traced") ? 0 : 1);
  }
  return false;
}();

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("atomic-file-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0755);
    fs::remove_all(dir_);
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.insert(entry.path().filename().string());
    return out;
  }
  fs::path dir_;
};

// Runs `body` in a forked child and gives its exit code (-1 when it did not exit normally).
int exit_code_of_child(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A process id that no process holds: a child that has ended and been reaped.
pid_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// `size` bytes, each `value`.
std::string filled(std::size_t size, char value) { return std::string(size, value); }

bool is_whole(const std::string& content, std::size_t size) {
  return content.size() == size && content.find_first_not_of(content.front()) == std::string::npos;
}

TEST_F(AtomicFile, ReplacesWholeAndLeavesNoTemporary) {
  const auto target = dir_ / "save.toml";
  ASSERT_TRUE(common::write_file_atomic(target, "old"));
  ASSERT_TRUE(common::write_file_atomic(target, "new content"));
  EXPECT_EQ(common::read_file_capped(target, 100).value(), "new content");
  EXPECT_EQ(names(), std::set<std::string>{"save.toml"});
}

// Root ignores folder permissions, so the failures are ones root cannot get past: the write
// runs as an unprivileged user, or under a file size limit.
TEST_F(AtomicFile, FailureKeepsTheOldFile) {
  enum : int { kAsExpected = 0, kWriteSucceeded = 1, kWrongError = 2, kNoUnprivilegedUser = 3 };
  struct Case {
    const char* what;
    std::function<int()> prepare_child;  // runs in the child before the write; nonzero: give up with it
    std::errc expected;
  };
  const Case cases[] = {
      {"read-only folder",
       [] {
         if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return int{kNoUnprivilegedUser};
         return 0;
       },
       std::errc::permission_denied},
      {"file size limit",
       [] {
         ::signal(SIGXFSZ, SIG_IGN);
         const rlimit limit{4, 4};
         return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? 0 : int{kWrongError};
       },
       std::errc::file_too_large},
  };
  const auto target = dir_ / "flash.bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::chmod(dir_.c_str(), 0755);
    ASSERT_TRUE(common::write_file_atomic(target, "keep me"));
    if (std::string(c.what) == "read-only folder") ::chmod(dir_.c_str(), 0555);
    const int code = exit_code_of_child([&] {
      if (const int given_up = c.prepare_child()) return given_up;
      const auto result = common::write_file_atomic(target, "lost, and longer than the limit");
      if (result) return int{kWriteSucceeded};
      const bool names_folder = result.error().text().find(dir_.string()) != std::string::npos;
      return result.error().code == c.expected && names_folder ? int{kAsExpected} : int{kWrongError};
    });
    ASSERT_NE(code, kNoUnprivilegedUser) << "root could not become user 65534";
    EXPECT_EQ(code, kAsExpected);
    EXPECT_EQ(common::read_file_capped(target, 100).value(), "keep me");
    EXPECT_EQ(names(), std::set<std::string>{"flash.bin"});
  }
}

// Writers killed mid-write leave temporaries; the next write of the target clears them and
// nothing else.
TEST_F(AtomicFile, NextWriteSweepsWhatKilledWritersLeft) {
  const auto target = dir_ / "flash.bin";
  constexpr std::size_t kSize = 4 << 20;
  const pid_t gone = gone_pid();
  // Not ours to remove: other names, another target's temporary, a folder of our pattern,
  // and the temporary of a writer that still runs (process 1).
  const std::set<std::string> foreign = {
      ".flash.bin.tmp-notes", "flash.bin.tmp-" + std::to_string(gone) + "-0000abcd",
      ".flash.bin.tmp-" + std::to_string(gone) + "-0000ABCD", ".other.bin.tmp-" + std::to_string(gone) + "-0000abcd",
      ".flash.bin.tmp-1-0000abcd"};
  for (const auto& name : foreign) std::ofstream(dir_ / name) << "x";
  const std::string folder_of_pattern = ".flash.bin.tmp-" + std::to_string(gone) + "-00000001";
  fs::create_directory(dir_ / folder_of_pattern);

  int leftovers_seen = 0;
  for (int round = 0; round < 8; ++round) {
    const pid_t writer = ::fork();
    if (writer == 0) {
      for (char value = 'a';; value = value == 'z' ? 'a' : static_cast<char>(value + 1)) {
        (void)common::write_file_atomic(target, filled(kSize, value));
      }
    }
    ASSERT_GT(writer, 0);
    // Kill it while one of its temporaries is there.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    const std::string mark = ".flash.bin.tmp-" + std::to_string(writer) + "-";
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      for (const auto& name : names()) seen = seen || name.starts_with(mark);
    }
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    ASSERT_TRUE(seen) << "the writer never started a write";
    for (const auto& name : names()) leftovers_seen += name.starts_with(mark) ? 1 : 0;
    if (fs::exists(target)) {
      EXPECT_TRUE(is_whole(common::read_file_capped(target, kSize).value(), kSize));
    }
  }
  ASSERT_GT(leftovers_seen, 0) << "no kill landed inside a write";

  ASSERT_TRUE(common::write_file_atomic(target, filled(kSize, 'Z')));
  EXPECT_EQ(common::read_file_capped(target, kSize).value(), filled(kSize, 'Z'));
  std::set<std::string> expected = foreign;
  expected.insert(folder_of_pattern);
  expected.insert("flash.bin");
  EXPECT_EQ(names(), expected);
}

// Two processes replacing one target at once: every write succeeds, and a reader only ever
// sees one writer's whole content.
TEST_F(AtomicFile, RacingWritersNeverPublishATornFile) {
  const auto target = dir_ / "state.snapshot";
  constexpr std::size_t kSize = 256 << 10;
  ASSERT_TRUE(common::write_file_atomic(target, filled(kSize, '0')));
  std::vector<pid_t> writers;
  for (const char value : {'A', 'B'}) {
    const pid_t writer = ::fork();
    if (writer == 0) {
      for (int i = 0; i < 200; ++i) {
        if (!common::write_file_atomic(target, filled(kSize, value))) ::_exit(1);
      }
      ::_exit(0);
    }
    ASSERT_GT(writer, 0);
    writers.push_back(writer);
  }
  std::vector<int> codes;
  int reads = 0;
  while (codes.size() < writers.size()) {
    const auto content = common::read_file_capped(target, kSize);
    ASSERT_TRUE(content);
    ASSERT_TRUE(is_whole(*content, kSize)) << "torn after " << reads << " reads";
    ++reads;
    for (const pid_t writer : writers) {
      int status = 0;
      if (::waitpid(writer, &status, WNOHANG) == writer) codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
  }
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  EXPECT_EQ(names(), std::set<std::string>{"state.snapshot"});
}

// What the disk holds after a power cut depends on the order of the flushes: the content
// before the rename, the folder's entry list after it. Seen through the system calls.
TEST_F(AtomicFile, FlushesTheFileBeforeTheRenameAndTheFolderAfterIt) {
  const fs::path strace = "/usr/bin/strace";
  ASSERT_TRUE(fs::exists(strace)) << "strace is needed (scripts/debian-packages.txt)";
  const auto target = dir_ / "config.toml";
  const auto trace = dir_.parent_path() / (dir_.filename().string() + ".trace");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const int code = exit_code_of_child([&] {
    ::setenv("ATOMIC_FILE_TEST_WRITE_ONCE", target.c_str(), 1);
    ::execl(strace.c_str(), "strace", "-qq", "-e", "signal=none", "-e", "trace=openat,fsync,rename", "-o",
            trace.c_str(), self.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
  ASSERT_EQ(code, 0);
  std::vector<std::string> calls;
  {
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) calls.push_back(line);
  }
  fs::remove(trace);
  EXPECT_EQ(common::read_file_capped(target, 100).value(), "traced");

  const auto rename = std::find_if(calls.begin(), calls.end(), [&](const std::string& line) {
    return line.starts_with("rename(") && line.find(target.string() + "\"") != std::string::npos;
  });
  ASSERT_NE(rename, calls.end());
  // The temporary's descriptor is flushed before the rename.
  const auto temp_open = std::find_if(calls.begin(), rename, [&](const std::string& line) {
    return line.starts_with("openat(") && line.find("/.config.toml.tmp-") != std::string::npos;
  });
  ASSERT_NE(temp_open, rename);
  const std::string temp_fd = temp_open->substr(temp_open->rfind("= ") + 2);
  const auto flush_of = [](const std::string& fd) {
    return [fd](const std::string& line) { return line.starts_with("fsync(" + fd + ")") && line.ends_with("= 0"); };
  };
  EXPECT_NE(std::find_if(temp_open, rename, flush_of(temp_fd)), rename);
  // Then the folder is opened and flushed.
  const auto folder_open = std::find_if(rename, calls.end(), [&](const std::string& line) {
    return line.starts_with("openat(") && line.find("\"" + dir_.string() + "\"") != std::string::npos &&
           line.find("O_DIRECTORY") != std::string::npos;
  });
  ASSERT_NE(folder_open, calls.end()) << "the folder is not opened after the rename";
  const std::string folder_fd = folder_open->substr(folder_open->rfind("= ") + 2);
  EXPECT_NE(std::find_if(folder_open, calls.end(), flush_of(folder_fd)), calls.end());
}

TEST(AtomicTemporaryName, MatchesOnlyTheTemporariesOfItsTarget) {
  EXPECT_TRUE(common::is_atomic_temporary_of(".a.bin.tmp-42-0123abcd", "a.bin"));
  for (const char* name : {"a.bin", ".a.bin.tmp-42-0123abc", ".a.bin.tmp-42-0123abcde", ".a.bin.tmp--0123abcd",
                           ".a.bin.tmp-0-0123abcd", ".a.bin.tmp-4x-0123abcd", ".a.bin.tmp-42-0123ABCD",
                           ".b.bin.tmp-42-0123abcd", ".a.bin.tmp42-0123abcd", "a.bin.tmp-42-0123abcd"}) {
    EXPECT_FALSE(common::is_atomic_temporary_of(name, "a.bin")) << name;
  }
  EXPECT_FALSE(common::is_atomic_temporary_of(".tmp-42-0123abcd", ""));
}

TEST_F(AtomicFile, CappedReadRefusesLargeFilesAndFolders) {
  const auto target = dir_ / "token";
  ASSERT_TRUE(common::write_file_atomic(target, std::string(65, 'x')));
  EXPECT_EQ(common::read_file_capped(target, 64).error().code, std::errc::file_too_large);
  EXPECT_TRUE(common::read_file_capped(target, 65));
  EXPECT_FALSE(common::read_file_capped(dir_, 64));
  EXPECT_EQ(common::read_file_capped(dir_ / "missing", 64).error().code, std::errc::no_such_file_or_directory);
}

// A FIFO is refused at once (a blocking open would wait for a writer for ever); a link is
// followed only when the caller allows it.
TEST_F(AtomicFile, CappedReadRefusesAFifoPromptlyAndALinkWhenAsked) {
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto read = std::async(std::launch::async, [&] { return common::read_file_capped(fifo, 64); });
  if (read.wait_for(10s) != std::future_status::ready) {
    // Unblock the stuck open with a writer so the test can end, then fail.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    ADD_FAILURE() << "reading a FIFO blocked";
  }
  const auto result = read.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, std::errc::invalid_argument);

  const auto file = dir_ / "token";
  const auto link = dir_ / "link";
  ASSERT_TRUE(common::write_file_atomic(file, "secret"));
  fs::create_symlink(file, link);
  EXPECT_EQ(common::read_file_capped(link, 64).value(), "secret");
  const auto refused = common::read_file_capped(link, 64, common::FinalLink::Refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(common::read_file_capped(file, 64, common::FinalLink::Refuse).value(), "secret");
}

// Moving aside takes the first free name and never replaces anything; a link or a folder
// moves as it is, its target untouched.
TEST_F(AtomicFile, RenamingToANewNameNeverReplacesAndMovesLinksAsTheyAre) {
  const auto name = [](std::uint32_t n) { return "aside-" + std::to_string(n); };
  ASSERT_TRUE(common::write_file_atomic(dir_ / "aside-1", "first"));
  ASSERT_TRUE(common::write_file_atomic(dir_ / "kept", "second"));
  EXPECT_EQ(common::rename_to_new_name(dir_ / "kept", name).value(), dir_ / "aside-2");
  EXPECT_EQ(common::read_file_capped(dir_ / "aside-1", 64).value(), "first");
  EXPECT_EQ(common::read_file_capped(dir_ / "aside-2", 64).value(), "second");
  EXPECT_FALSE(fs::exists(dir_ / "kept"));

  ASSERT_TRUE(common::write_file_atomic(dir_ / "target", "the user's"));
  fs::create_symlink(dir_ / "target", dir_ / "link");
  fs::create_directory(dir_ / "folder");
  EXPECT_EQ(common::rename_to_new_name(dir_ / "link", name).value(), dir_ / "aside-3");
  EXPECT_EQ(common::rename_to_new_name(dir_ / "folder", name).value(), dir_ / "aside-4");
  EXPECT_TRUE(fs::is_symlink(dir_ / "aside-3"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir_ / "aside-4")));
  EXPECT_EQ(common::read_file_capped(dir_ / "target", 64).value(), "the user's");

  const auto missing = common::rename_to_new_name(dir_ / "missing", name);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().path, dir_ / "missing");
}

}  // namespace
