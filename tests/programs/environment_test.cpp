// Each program's --help names every environment variable the program reads, and no other:
// the sources the program links (its own and those of every library of ours it links, as
// the build lists them) are scanned for the variables read, and the real program's --help,
// run as a child process, is compared with them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "../desktop/run_program.hpp"
#include "environment_reads.hpp"
#include "scratch/scratch.hpp"
#include "test-paths/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// The desktop session's variables and SDL's own: every program follows them as any program on
// the desktop does; they are no setting of the suite's.
const std::set<std::string> kSessionVariables = {"HOME", "DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER",
                                                 "SDL_VIDEO_X11_WMCLASS"};

// A source linked into a program whose reads that program never runs.
struct NotRun {
  std::string file;  // below the source tree
  std::string why;
};

struct Program {
  std::string name;
  std::string path;
  std::vector<NotRun> not_run;
};

std::vector<Program> programs() {
  return {
      {"vrel2", test_paths::value("VREL2_PATH"), {}},
      {"renewbox", test_paths::value("RENEWBOX_PATH"), {}},
      {"pocklet-sync", test_paths::value("POCKLET_SYNC_PATH"), {}},
      {"pocklet-tessarine", test_paths::value("LAUNCHER_PATH"), {}},
      {"pocklet-device-helper",
       test_paths::value("HELPER_PATH"),
       {{"src/common/log.cpp", "it installs no logger: its messages are lines of its own"},
        {"src/pocklet-device/route.cpp", "the client's side: whether to use the helper"},
        {"src/pocklet-device/helper_spawn.cpp", "the client's side: where the helper is and how it starts"},
        {"src/platform/product_dirs.cpp", "it keeps no per-user folders"}}},
  };
}

// Whether `word` stands in `text` as a whole word (no letter, digit or "_" beside it).
bool names(const std::string& text, const std::string& word) {
  const auto part = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool starts = at == 0 || !part(text[at - 1]);
    const bool ends = at + word.size() == text.size() || !part(text[at + word.size()]);
    if (starts && ends) return true;
  }
  return false;
}

TEST(ProgramHelp, NamesEveryEnvironmentVariableTheProgramReadsAndNoOther) {
  pocklet_test::ScratchDir scratch("help-env");
  for (const Program& p : programs()) {
    SCOPED_TRACE(p.name);
    auto sources = env_scan::read_source_list(fs::path(test_paths::value("LINKED_SOURCES_DIR")) / (p.name + ".txt"));
    ASSERT_TRUE(sources) << sources.error();
    for (const NotRun& n : p.not_run) {
      const fs::path file = test_paths::source_dir() / n.file;
      const auto linked = std::find_if(sources->begin(), sources->end(), [&](const env_scan::Source& s) {
        return fs::path(s.name) == file;
      });
      ASSERT_NE(linked, sources->end()) << n.file << " is no longer linked: drop it from the list";
      sources->erase(linked);
    }
    for (env_scan::Source& s : *sources) s.name = fs::path(s.name).lexically_relative(test_paths::value("SOURCE_DIR")).string();
    const env_scan::Scan scan = env_scan::scan_sources(*sources);
    EXPECT_THAT(scan.unresolved, IsEmpty()) << "reads whose variable the scan cannot tell";

    desktop_test::RunOptions run;
    run.timeout = 60s;
    run.env.emplace_back("POCKLET_TESSARINE_HOME", scratch.path().string());
    const desktop_test::Ran help = desktop_test::run_program(p.path, {"--help"}, run);
    ASSERT_EQ(help.status, 0) << help.err;

    std::map<std::string, std::string> read;  // variable -> where first read
    for (const env_scan::Read& r : scan.reads)
      if (!kSessionVariables.contains(r.variable)) read.emplace(r.variable, r.where);
    std::vector<std::string> unnamed;
    for (const auto& [variable, where] : read)
      if (!names(help.out, variable)) unnamed.push_back(variable + " (read at " + where + ")");
    EXPECT_THAT(unnamed, IsEmpty()) << p.name << " --help leaves these out:\n" << help.out;

    std::vector<std::string> unread;
    static const std::regex variable_word("\\b[A-Z][A-Z0-9]*(_[A-Z0-9]+)+\\b");
    for (std::sregex_iterator m(help.out.begin(), help.out.end(), variable_word), end; m != end; ++m)
      if (!read.contains(m->str())) unread.push_back(m->str());
    EXPECT_THAT(unread, IsEmpty()) << p.name << " --help names variables the program does not read";
  }
}

// The scan sees each form a read takes in the sources, and says when it cannot follow one.
TEST(EnvironmentScan, FollowsLiteralsConstantsWrappersAndLoops) {
  const std::vector<env_scan::Source> sources = {
      {"names.hpp", "inline constexpr const char* kHome = \"APP_HOME\";\nconstexpr char kCa[] = \"APP_CA\";\n"},
      {"plain.cpp",
       "const char* a = std::getenv(\"APP_A\");\n"
       "if (const char* b = ::secure_getenv(ns::kHome); b) {}\n"
       "// getenv(\"IN_A_COMMENT\")\n"
       "/* getenv(\"IN_A_BLOCK\") */\n"
       "const char* text = \"getenv(\\\"IN_A_STRING\\\")\";\n"
       "char* getenv(const char* name);\n"},
      {"wrappers.cpp",
       "static const char *env_nonempty(const char *name) {\n"
       "  const char *value = getenv(name);\n"
       "  return value;\n"
       "}\n"
       "fs::path base(const fs::path& home, const char* variable, const char* fallback = \"x\") {\n"
       "  if (auto v = env_nonempty(variable)) return v;\n"
       "  return home / fallback;\n"
       "}\n"
       "void use() {\n"
       "  base(home, \"APP_DATA\", \".local\");\n"
       "  env_nonempty(kCa);\n"
       "  for (const char* name : {\"APP_X\", \"APP_Y\"}) env_nonempty(name);\n"
       "  std::getenv(std::string(\"APP_\") + suffix);\n"
       "}\n"},
  };
  const env_scan::Scan scan = env_scan::scan_sources(sources);
  std::vector<std::string> found;
  for (const auto& r : scan.reads) found.push_back(r.variable + " @ " + r.where);
  std::sort(found.begin(), found.end());
  EXPECT_THAT(found, ElementsAre("APP_A @ plain.cpp:1", "APP_CA @ wrappers.cpp:11", "APP_DATA @ wrappers.cpp:10",
                                 "APP_HOME @ plain.cpp:2", "APP_X @ wrappers.cpp:12", "APP_Y @ wrappers.cpp:12"));
  EXPECT_THAT(scan.unresolved, ElementsAre("wrappers.cpp:13: getenv(std::string(\"APP_\")+suffix)"));
}

}  // namespace
