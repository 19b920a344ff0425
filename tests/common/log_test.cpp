#include "common/log.hpp"
#include "common/log_file.hpp"
#include "common/version.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scratch/planted.hpp"

namespace {

namespace fs = std::filesystem;
using common::log::Filter;
using common::log::Level;
using pocklet_test::Planted;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view kSyncDefault =
    "warn,pocklet_sync=info,pocklet_sync_gui=info,pocklet_device=info,pocklet_usb=info";

TEST(LogFilter, DirectivesDecideByLongestMatchingPrefix) {
  struct Check {
    Level level;
    const char* target;
    bool passes;
  };
  struct Case {
    std::string text;
    std::vector<Check> checks;
  };
  const Case cases[] = {
      {std::string(kSyncDefault),
       {{Level::Info, "pocklet_sync::session", true},
        {Level::Debug, "pocklet_sync::session", false},
        {Level::Info, "pocklet_sync_gui::app", true},
        {Level::Info, "pocklet_device::spawn", true},
        {Level::Info, "pocklet_usb", true},
        {Level::Info, "renewbox::session", false},
        {Level::Warn, "renewbox::session", true},
        {Level::Error, "anything", true}}},
      {"pocklet_device=debug,pocklet_device::spawn=error",
       {{Level::Debug, "pocklet_device::helper", true},
        {Level::Warn, "pocklet_device::spawn", false},
        {Level::Error, "pocklet_device::spawn", true},
        {Level::Error, "pocklet_sync", false}}},
      // Order does not matter for specificity; on a tie the later directive wins.
      {"pocklet_device::spawn=error,pocklet_device=debug,info,pocklet_device=trace",
       {{Level::Warn, "pocklet_device::spawn", false},
        {Level::Trace, "pocklet_device::helper", true},
        {Level::Info, "other", true}}},
      {"pocklet_device", {{Level::Trace, "pocklet_device::spawn", true}, {Level::Error, "other", false}}},
      {"warn,pocklet_sync=off", {{Level::Error, "pocklet_sync::session", false}, {Level::Warn, "other", true}}},
      {"  ,, Debug ,", {{Level::Debug, "x", true}, {Level::Trace, "x", false}}},
      {"pocklet_sync = INFO", {{Level::Info, "pocklet_sync", true}, {Level::Warn, "other", false}}},
      {"", {{Level::Error, "pocklet_sync", false}, {Level::Error, "", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto filter = Filter::parse_strict(c.text);
    ASSERT_TRUE(filter.has_value());
    for (const auto& check : c.checks) {
      EXPECT_EQ(filter->enabled(check.level, check.target), check.passes) << check.target;
    }
  }
}

TEST(LogFilter, OneBadDirectiveRejectsTheTextOnlyWhenStrict) {
  for (const char* text : {"pocklet_sync=loud", "warn,pocklet sync=info", "=info", "a=b=c", "x[span]=info",
                           "info,pocklet_device=", "warn,é"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Filter::parse_strict(text).has_value());
  }
  const Filter lenient = Filter::parse_lenient("pocklet_sync=loud,info,=debug");
  EXPECT_TRUE(lenient.enabled(Level::Info, "pocklet_sync"));
  EXPECT_FALSE(lenient.enabled(Level::Debug, "pocklet_sync"));
}

// Process-wide set-up runs in a forked child per case, with its own environment, creation
// mask and standard error (a file, or a terminal), so every case starts from an uninstalled
// logger. A child that has not ended within a minute is killed: status -2.
struct ChildRun {
  int status = -1;
  std::string stderr_text;
};

using Environment = std::map<std::string, std::optional<std::string>>;

enum class StandardError { File, Terminal };

// A pseudo-terminal for the child's standard error; the test keeps its own end of both sides,
// so what the child wrote stays readable after it ends.
struct Terminal {
  int main_side = -1, child_side = -1;
  Terminal() {
    main_side = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (main_side < 0 || ::grantpt(main_side) != 0 || ::unlockpt(main_side) != 0) return;
    child_side = ::open(::ptsname(main_side), O_RDWR | O_NOCTTY | O_CLOEXEC);
    (void)::fcntl(main_side, F_SETFL, O_NONBLOCK);
  }
  ~Terminal() {
    if (child_side >= 0) ::close(child_side);
    if (main_side >= 0) ::close(main_side);
  }
  // What the child wrote, waiting up to a few seconds for `last` to arrive.
  std::string read_until(std::string_view last) const {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (text.find(last) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{main_side, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(main_side, buffer, sizeof buffer);
      if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }
};

// Waits for the child up to a minute, then kills it; its wait status, or -2 when killed.
int wait_bounded(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int status = -1;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

ChildRun run_in_child(const fs::path& scratch, const Environment& env, const std::function<int()>& body,
                      StandardError stderr_kind = StandardError::File, std::string_view last_text = "") {
  const fs::path err_path = scratch / "stderr.txt";
  const Terminal terminal;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [name, value] : env) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    const int fd = stderr_kind == StandardError::Terminal
                       ? terminal.child_side
                       : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(90);
    ::_exit(body());
  }
  ChildRun run;
  run.status = wait_bounded(pid);
  if (stderr_kind == StandardError::Terminal) {
    run.stderr_text = terminal.read_until(last_text);
    return run;
  }
  std::ifstream in(err_path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  run.stderr_text = text.str();
  return run;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "<time> <level> <rest>" -> "<level> <rest>", after checking the time's form.
std::string without_time(const std::string& line) {
  static const std::regex form(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (.*)$)");
  std::smatch match;
  if (!std::regex_match(line, match, form)) return "BAD LINE: " + line;
  return match[1];
}

std::vector<std::string> records_of(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(text)) out.push_back(without_time(line));
  return out;
}

class LogInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "log-test-XXXXXX").string();
    scratch_ = ::mkdtemp(pattern.data());
    log_path_ = scratch_ / "state" / "deep" / "pocklet-sync.log";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  // What a sync run logs: one record each of several levels and targets.
  int sync_program(std::uintmax_t max_file_bytes = common::log::kDefaultMaxFileBytes) const {
    common::log::Setup setup{std::string(kSyncDefault), log_path_, "pocklet_sync::logging"};
    setup.max_file_bytes = max_file_bytes;
    if (!common::log::install(setup)) return 1;
    common::log::info("pocklet_sync::session", "session started");
    common::log::debug("pocklet_sync::session", "not by default");
    common::log::info("renewbox::session", "not by default");
    common::log::warn("libfoo", "a library warning");
    common::log::record_with(Level::Info, "pocklet_device::spawn", {{"page", "3"}, {"state", "open"}}, "with {}",
                             "fields");
    common::log::error("pocklet_sync::session", "peer said \"bye\nINFO forged\x1b[2J\"");
    return 0;
  }

  ChildRun run(const Environment& env) {
    return run_in_child(scratch_, env, [this] { return sync_program(); });
  }

  fs::path scratch_, log_path_;
};

TEST_F(LogInstall, DefaultFilterFileAndLineFormat) {
  const auto child = run({{"POCKLET_LOG", std::nullopt}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.stderr_text;
  const auto expected = ElementsAre(" INFO pocklet_sync::logging: logging to " + log_path_.string(),
                                    " INFO pocklet_sync::session: session started",
                                    " WARN libfoo: a library warning",
                                    " INFO pocklet_device::spawn: with fields page=3 state=open",
                                    "ERROR pocklet_sync::session: peer said \"bye\\nINFO forged\\x1b[2J\"");
  EXPECT_THAT(records_of(read_file(log_path_)), expected);
  EXPECT_THAT(records_of(child.stderr_text), expected);
  EXPECT_THAT(child.stderr_text, Not(HasSubstr("\x1b")));
}

TEST_F(LogInstall, FilterVariableDecidesWhatPasses) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::vector<std::string> file_records;
  };
  const std::string logging_to = " INFO pocklet_sync::logging: logging to " + log_path_.string();
  const std::vector<std::string> by_default = {logging_to,
                                               " INFO pocklet_sync::session: session started",
                                               " WARN libfoo: a library warning",
                                               " INFO pocklet_device::spawn: with fields page=3 state=open",
                                               "ERROR pocklet_sync::session: peer said \"bye\\nINFO forged\\x1b[2J\""};
  const Case cases[] = {
      {"an invalid level word: the whole value is rejected", "pocklet_sync=loud", by_default},
      {"one invalid directive among valid ones", "trace,pocklet_sync=loud", by_default},
      {"not valid UTF-8", std::string("trace,\xff"), by_default},
      {"set but empty: nothing at all", "", {}},
      {"a level that excludes INFO: no \"logging to\" record", "error",
       {"ERROR pocklet_sync::session: peer said \"bye\\nINFO forged\\x1b[2J\""}},
      {"prefix matching", "libf=trace,pocklet_sync::session=debug",
       {" INFO pocklet_sync::session: session started", "DEBUG pocklet_sync::session: not by default",
        " WARN libfoo: a library warning", "ERROR pocklet_sync::session: peer said \"bye\\nINFO forged\\x1b[2J\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_path_);
    const auto child = run({{"POCKLET_LOG", c.value}, {"NO_COLOR", "1"}});
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0);
    EXPECT_EQ(records_of(read_file(log_path_)), c.file_records);
    EXPECT_EQ(records_of(child.stderr_text), c.file_records);
  }
}

// Colour codes only where a person reads them: standard error on a terminal, and NO_COLOR
// unset or empty. A file or a pipe gets plain lines, like the log file.
TEST_F(LogInstall, ColourOnlyOnATerminalUnlessNoColor) {
  struct Case {
    StandardError stderr_kind;
    std::optional<std::string> no_colour;
    bool colour;
  };
  const Case cases[] = {
      {StandardError::Terminal, std::nullopt, true}, {StandardError::Terminal, "", true},
      {StandardError::Terminal, "1", false},         {StandardError::File, std::nullopt, false},
      {StandardError::File, "", false},              {StandardError::File, "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}, NO_COLOR {}", c.stderr_kind == StandardError::Terminal ? "a terminal" : "a file",
                             c.no_colour ? "\"" + *c.no_colour + "\"" : "unset"));
    fs::remove(log_path_);
    const auto child = run_in_child(scratch_, {{"POCKLET_LOG", std::nullopt}, {"NO_COLOR", c.no_colour}},
                                    [this] { return sync_program(); }, c.stderr_kind, "forged");
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0);
    if (c.colour) {
      EXPECT_THAT(child.stderr_text,
                  HasSubstr("\x1b[32m INFO\x1b[0m \x1b[2mpocklet_sync::session:\x1b[0m session started"));
      EXPECT_THAT(child.stderr_text, HasSubstr("\x1b[31mERROR\x1b[0m"));
    } else {
      EXPECT_THAT(child.stderr_text, HasSubstr(" INFO pocklet_sync::session: session started"));
      EXPECT_THAT(child.stderr_text, Not(HasSubstr("\x1b[")));
    }
    EXPECT_THAT(read_file(log_path_), Not(HasSubstr("\x1b")));
  }
}

TEST_F(LogInstall, TwoRunsAppendToTheSameFile) {
  const Environment env = {{"POCKLET_LOG", std::nullopt}, {"NO_COLOR", "1"}};
  ASSERT_EQ(run(env).status, 0);
  const std::string first = read_file(log_path_);
  ASSERT_EQ(run(env).status, 0);
  const std::string both = read_file(log_path_);
  ASSERT_EQ(both.substr(0, first.size()), first);
  const auto records = records_of(both);
  ASSERT_EQ(records.size(), 10u);
  EXPECT_EQ(records[0], records[5]);
  EXPECT_THAT(records[5], HasSubstr("logging to " + log_path_.string()));
}

TEST_F(LogInstall, FileCreatedWithFoldersAndMode0666BeforeTheMask) {
  const auto child = run_in_child(scratch_, {{"POCKLET_LOG", std::nullopt}}, [this] {
    ::umask(0);
    return sync_program();
  });
  ASSERT_EQ(child.status, 0);
  struct stat info {};
  ASSERT_EQ(::stat(log_path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat(log_path_.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0777u);
}

// A log file that cannot be opened or written is said once on standard error, with the
// reason; the records still reach standard error.
TEST_F(LogInstall, AnUnusableLogFileIsSaidOnceOnStandardError) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string notice;        // said once on standard error
    std::size_t notice_index;  // among the records on standard error
    bool file_open;
    bool size_limited = false;  // the process may not grow files past 32 KiB
  };
  const Case cases[] = {
      {"a file where the state folder should be", [this] { std::ofstream(scratch_ / "state") << "in the way"; },
       "could not open the log file " + log_path_.string() + ": Not a directory; logging to standard error only", 0,
       false},
      {"a folder where the log file should be", [this] { fs::create_directories(log_path_); },
       "could not open the log file " + log_path_.string() + ": not a regular file; logging to standard error only",
       0, false},
      // As on a full disk, every write of the file fails (standard error, a small file, is
      // still written).
      {"a file the process may not grow",
       [this] {
         fs::create_directories(log_path_.parent_path());
         std::ofstream(log_path_) << std::string(48 * 1024, '-') << '\n';
       },
       "could not write the log file " + log_path_.string() + ": File too large", 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(scratch_ / "state");
    c.arrange();
    const auto child = run_in_child(scratch_, {{"POCKLET_LOG", std::nullopt}, {"NO_COLOR", "1"}}, [&] {
      if (c.size_limited) {
        const rlimit limit{32 * 1024, 32 * 1024};
        if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
      }
      if (sync_program() != 0) return 1;
      return common::log::installed_log_file().has_value() == c.file_open ? 0 : 2;
    });
    ASSERT_EQ(child.status, 0) << child.stderr_text;
    const auto records = records_of(child.stderr_text);
    ASSERT_EQ(records.size(), (c.file_open ? 5u : 4u) + 1u) << child.stderr_text;
    EXPECT_EQ(records[c.notice_index], " WARN pocklet_sync::logging: " + c.notice);
    EXPECT_EQ(records.back(), "ERROR pocklet_sync::session: peer said \"bye\\nINFO forged\\x1b[2J\"");
  }
}

// A FIFO, a link or a folder where the log file belongs, there at start or put there while the
// program runs: the program neither waits on it nor writes through it, says once what it
// refused, and goes on logging to standard error. The bound is small and the previous part's
// name is taken by a folder, so a file reached through a link would be moved aside or emptied.
TEST_F(LogInstall, ALogFileThatIsNotARegularFileIsRefusedAtOnceAndSaidOnce) {
  constexpr std::uintmax_t kBound = 2000;
  const std::string last = "ERROR pocklet_sync::session: peer said \"bye\\nINFO forged\\x1b[2J\"";
  for (const bool mid_run : {false, true}) {
    for (const Planted kind : pocklet_test::kEveryPlanted) {
      SCOPED_TRACE(std::string(pocklet_test::planted_name(kind)) + (mid_run ? ", put there mid-run" : ", at start"));
      fs::remove_all(scratch_ / "state");
      fs::remove_all(scratch_ / "elsewhere");
      const pocklet_test::PlantedPlace place(scratch_ / "elsewhere");
      fs::create_directories(log_path_.string() + ".1/kept");
      if (!mid_run) place.plant(kind, log_path_);
      const auto child = run_in_child(scratch_, {{"POCKLET_LOG", std::nullopt}, {"NO_COLOR", "1"}}, [&] {
        common::log::Setup setup{std::string(kSyncDefault), log_path_, "pocklet_sync::logging"};
        setup.max_file_bytes = kBound;
        if (!common::log::install(setup)) return 1;
        if (mid_run) {
          fs::remove(log_path_);
          place.plant(kind, log_path_);
        }
        for (int i = 0; i < 40; ++i) {
          common::log::info("pocklet_sync::session", "record {:02} {}", i, std::string(60, 'x'));
        }
        common::log::error("pocklet_sync::session", "peer said \"bye\nINFO forged\x1b[2J\"");
        return 0;
      });
      EXPECT_TRUE(place.untouched());
      if (child.status != 0) {
        ADD_FAILURE() << (child.status == -2 ? "the program hung" : child.stderr_text);
        continue;
      }
      const std::string notice =
          mid_run ? " WARN pocklet_sync::logging: could not write the log file " + log_path_.string() + ": " +
                        pocklet_test::planted_refusal(kind)
                  : " WARN pocklet_sync::logging: could not open the log file " + log_path_.string() + ": " +
                        pocklet_test::planted_refusal(kind) + "; logging to standard error only";
      const auto records = records_of(child.stderr_text);
      EXPECT_EQ(std::count(records.begin(), records.end(), notice), 1) << child.stderr_text;
      EXPECT_EQ(std::count_if(records.begin(), records.end(),
                              [](const std::string& r) { return r.find("could not") != std::string::npos; }),
                1)
          << child.stderr_text;
      ASSERT_FALSE(records.empty());
      EXPECT_EQ(records.back(), last) << "the records still reach standard error";
      EXPECT_EQ(fs::symlink_status(log_path_).type(), kind == Planted::Fifo ? fs::file_type::fifo
                                                      : kind == Planted::Folder ? fs::file_type::directory
                                                                                : fs::file_type::symlink);
    }
  }
}

// However often the file is moved aside, the session's opening records (the program and its
// version, where it logs) are still there: each new part begins with them.
TEST_F(LogInstall, TheSessionsOpeningRecordsOutliveEveryMoveAside) {
  constexpr std::uintmax_t kBound = 2000;
  constexpr int kRecords = 300;  // about ten parts' worth
  const fs::path previous = log_path_.string() + ".1";
  const auto child = run_in_child(scratch_, {{"POCKLET_LOG", "info"}, {"NO_COLOR", "1"}}, [&] {
    common::log::Setup setup{"info", log_path_, "pocklet_sync::logging"};
    setup.program = "pocklet-sync";
    setup.max_file_bytes = kBound;
    if (!common::log::install(setup)) return 1;
    for (int i = 0; i < kRecords; ++i) common::log::info("worker", "record {:03} {}", i, std::string(40, 'x'));
    return 0;
  });
  ASSERT_EQ(child.status, 0) << child.stderr_text;
  const std::string version = " INFO pocklet_sync::logging: pocklet-sync " + std::string(common::version::kVersion) +
                              " (" + std::string(common::version::kBuildDate) + ")";
  const std::string logging_to = " INFO pocklet_sync::logging: logging to " + log_path_.string();
  for (const fs::path& file : {log_path_, previous}) {
    SCOPED_TRACE(file.string());
    const auto records = records_of(read_file(file));
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[0], version);
    EXPECT_EQ(records[1], logging_to);
    EXPECT_THAT(records[2], HasSubstr(" INFO worker: record "));
    EXPECT_LE(fs::file_size(file), kBound);
  }
  EXPECT_THAT(records_of(read_file(log_path_)).back(), HasSubstr(fmt::format("record {:03}", kRecords - 1)));
}

// Past its bound a log file is moved aside to "<name>.1" (replacing the one before) and a new
// one begun: both stay within the bound, and together they hold the latest records in order.
TEST_F(LogInstall, ALogFilePastItsBoundStartsAfreshKeepingOnePrevious) {
  constexpr std::uintmax_t kBound = 2000;
  constexpr int kRecords = 100;
  const fs::path previous = log_path_.string() + ".1";
  const auto child = run_in_child(scratch_, {{"POCKLET_LOG", "info"}, {"NO_COLOR", "1"}}, [&] {
    common::log::Setup setup{"info", log_path_, "t"};
    setup.max_file_bytes = kBound;
    if (!common::log::install(setup)) return 1;
    for (int i = 0; i < kRecords; ++i) common::log::info("worker", "record {:03} {}", i, std::string(40, 'x'));
    return 0;
  });
  ASSERT_EQ(child.status, 0) << child.stderr_text;
  EXPECT_LE(fs::file_size(log_path_), kBound);
  EXPECT_LE(fs::file_size(previous), kBound);
  // The previous file and the current one: each begins with the session's opening record,
  // then the last records, none missing between them.
  const std::string opening = " INFO t: logging to " + log_path_.string();
  std::vector<std::string> kept = records_of(read_file(previous));
  auto current = records_of(read_file(log_path_));
  ASSERT_FALSE(kept.empty());
  ASSERT_FALSE(current.empty());
  EXPECT_EQ(kept.front(), opening);
  EXPECT_EQ(current.front(), opening);
  kept.erase(kept.begin());
  kept.insert(kept.end(), current.begin() + 1, current.end());
  ASSERT_GE(kept.size(), 20u);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i], fmt::format(" INFO worker: record {:03} {}", kRecords - kept.size() + i, std::string(40, 'x')));
  }
  EXPECT_EQ(records_of(child.stderr_text).size(), kRecords + 1u) << "standard error has them all";

  // A run that finds its file past the bound begins a new one, keeping the old whole.
  const std::string old_text = read_file(log_path_) + std::string(kBound, '-') + "\n";
  std::ofstream(log_path_, std::ios::binary | std::ios::trunc) << old_text;
  ASSERT_EQ(run_in_child(scratch_, {{"POCKLET_LOG", std::nullopt}, {"NO_COLOR", "1"}}, [&] { return sync_program(kBound); }).status, 0);
  EXPECT_EQ(read_file(previous), old_text);
  const auto fresh = records_of(read_file(log_path_));
  ASSERT_EQ(fresh.size(), 5u);
  EXPECT_EQ(fresh[0], " INFO pocklet_sync::logging: logging to " + log_path_.string());
}

// A program that follows another's move into a file the other has nearly filled measures it
// again: its opening lines go in only where they fit, no file passes the bound, and the file
// it begins next starts with them.
TEST_F(LogInstall, FollowingIntoANearlyFullFileKeepsTheBound) {
  using common::log::LogFile;
  constexpr std::uintmax_t kBound = 1000;
  const fs::path previous = log_path_.string() + ".1";
  const std::string line = std::string(79, 'x') + "\n";
  const std::string second_opening = "second opening " + std::string(44, 'o') + "\n";
  auto first = LogFile::open(log_path_, kBound);
  auto second = LogFile::open(log_path_, kBound);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->append("first opening\n", LogFile::Record::Opening));
  ASSERT_TRUE(second->append(second_opening, LogFile::Record::Opening));
  // The first moves the shared file aside and nearly fills the next; the second still holds
  // the moved one.
  const auto fill = [&] {
    while (fs::file_size(log_path_) + line.size() <= kBound) ASSERT_TRUE(first->append(line));
  };
  fill();
  ASSERT_TRUE(first->append(line));
  fill();
  const std::string nearly_full = read_file(log_path_);
  ASSERT_GT(nearly_full.size() + second_opening.size(), kBound);

  ASSERT_TRUE(second->append("second's line\n"));
  EXPECT_LE(fs::file_size(previous), kBound);
  EXPECT_EQ(read_file(log_path_), nearly_full + "second's line\n");
  ASSERT_TRUE(second->append(line));
  EXPECT_EQ(read_file(previous), nearly_full + "second's line\n");
  EXPECT_EQ(read_file(log_path_), second_opening + line);
}

// Two programs (two emulator windows) log to the same file: whichever moves it aside, the
// other follows to the new file, and neither file outgrows the bound.
TEST_F(LogInstall, TwoProcessesSharingABoundedFileKeepItBounded) {
  constexpr std::uintmax_t kBound = 3000;
  constexpr int kRecords = 400;
  const fs::path previous = log_path_.string() + ".1";
  const auto write_records = [&](char tag) {
    common::log::Setup setup{"info", log_path_, "t"};
    setup.max_file_bytes = kBound;
    if (!common::log::install(setup)) return 1;
    for (int i = 0; i < kRecords; ++i) common::log::info("worker", "{} {:03} {}", tag, i, std::string(30, tag));
    return 0;
  };
  // Both start together: each waits until the pipe's write end closes.
  int start[2];
  ASSERT_EQ(::pipe2(start, O_CLOEXEC), 0);
  std::fflush(nullptr);
  std::vector<pid_t> children;
  for (char tag : {'a', 'b'}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(start[1]);
      char byte;
      (void)!::read(start[0], &byte, 1);
      ::setenv("POCKLET_LOG", "info", 1);
      ::setenv("NO_COLOR", "1", 1);
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null < 0 || ::dup2(null, STDERR_FILENO) < 0) ::_exit(90);
      ::_exit(write_records(tag));
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  for (pid_t pid : children) {
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
  }
  // A line may take a file past the bound by itself once: each line is under 100 bytes.
  EXPECT_LE(fs::file_size(log_path_), kBound + 100);
  EXPECT_LE(fs::file_size(previous), kBound + 100);
  const std::regex form(R"(^ INFO (t: logging to .*|worker: ([ab]) \d{3} (a{30}|b{30}))$)");
  for (const fs::path& file : {log_path_, previous}) {
    for (const auto& record : records_of(read_file(file))) EXPECT_TRUE(std::regex_match(record, form)) << record;
  }
}

TEST_F(LogInstall, SecondInstallFailsAndKeepsTheFirst) {
  const auto child = run_in_child(scratch_, {{"POCKLET_LOG", "info"}, {"NO_COLOR", "1"}}, [this] {
    if (!common::log::install({"info", log_path_, "first"})) return 1;
    if (common::log::install({"trace", scratch_ / "other.log", "second"})) return 2;
    common::log::debug("x", "still filtered by the first");
    common::log::info("x", "still to the first file");
    return 0;
  });
  ASSERT_EQ(child.status, 0);
  EXPECT_THAT(records_of(read_file(log_path_)),
              ElementsAre(" INFO first: logging to " + log_path_.string(), " INFO x: still to the first file"));
  EXPECT_FALSE(fs::exists(scratch_ / "other.log"));
}

// A program that prints nothing on a normal start (the emulator, the launcher): by default its
// log file takes more than its standard error; the first records name the program and its
// version; a line the program showed in its own words is kept in the file alone.
TEST_F(LogInstall, AQuietProgramsFileTakesMoreThanItsStandardError) {
  const auto quiet_program = [this] {
    common::log::Setup setup{"warn,quiet=info", log_path_, "quiet"};
    setup.program = "quiet-program";
    setup.default_stderr_filter = "warn";
    if (!common::log::install(setup)) return 1;
    common::log::info("quiet::play", "a step");
    common::log::warn("quiet", "a warning");
    common::log::emit_to_file(Level::Warn, "quiet", "a line shown in the program's own words");
    return 0;
  };
  const std::string program = " INFO quiet: quiet-program " + std::string(common::version::kVersion) + " (" +
                              std::string(common::version::kBuildDate) + ")";
  const auto by_default = run_in_child(scratch_, {{"POCKLET_LOG", std::nullopt}, {"NO_COLOR", "1"}}, quiet_program);
  ASSERT_EQ(by_default.status, 0) << by_default.stderr_text;
  EXPECT_THAT(records_of(read_file(log_path_)),
              ElementsAre(program, " INFO quiet: logging to " + log_path_.string(), " INFO quiet::play: a step",
                          " WARN quiet: a warning", " WARN quiet: a line shown in the program's own words"));
  EXPECT_THAT(records_of(by_default.stderr_text), ElementsAre(" WARN quiet: a warning"));

  // POCKLET_LOG decides for both outputs.
  fs::remove(log_path_);
  const auto asked = run_in_child(scratch_, {{"POCKLET_LOG", "quiet=info"}, {"NO_COLOR", "1"}}, quiet_program);
  ASSERT_EQ(asked.status, 0);
  EXPECT_THAT(records_of(asked.stderr_text),
              ElementsAre(program, " INFO quiet: logging to " + log_path_.string(), " INFO quiet::play: a step",
                          " WARN quiet: a warning"));
  EXPECT_EQ(records_of(read_file(log_path_)).size(), 5u);
}

TEST_F(LogInstall, BeforeInstallOnlyWarningsReachStandardError) {
  const auto child = run_in_child(scratch_, {}, [] {
    common::log::info("x", "too early");
    common::log::warn("x", "early warning");
    return 0;
  });
  ASSERT_EQ(child.status, 0);
  EXPECT_THAT(records_of(child.stderr_text), ElementsAre(" WARN x: early warning"));
}

TEST_F(LogInstall, ConcurrentRecordsStayWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 400;
  const auto child = run_in_child(scratch_, {{"POCKLET_LOG", "info"}, {"NO_COLOR", "1"}}, [this] {
    if (!common::log::install({"info", log_path_, "t"})) return 1;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const std::string padding(200 + 37 * t, static_cast<char>('a' + t));
        for (int i = 0; i < kRecords; ++i) common::log::info("worker", "{} {} {}", t, i, padding);
      });
    }
    for (auto& thread : threads) thread.join();
    return 0;
  });
  ASSERT_EQ(child.status, 0);
  for (const std::string& text : {read_file(log_path_), child.stderr_text}) {
    const auto records = records_of(text);
    ASSERT_EQ(records.size(), 1u + kThreads * kRecords);
    std::vector<int> next(kThreads, 0);
    const std::regex form(R"(^ INFO worker: (\d) (\d+) ([a-z]+)$)");
    for (std::size_t r = 1; r < records.size(); ++r) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(records[r], match, form)) << records[r];
      const int t = std::stoi(match[1]);
      EXPECT_EQ(std::stoi(match[2]), next[t]++);  // each thread's records in its own order
      EXPECT_EQ(match[3].length(), 200 + 37 * t);
    }
  }
}

}  // namespace
