// launcher.toml read and written as real files in a scratch configuration folder, with the
// warnings and errors read back from the log file.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "game-launcher/settings.hpp"
#include "scratch/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using game_launcher::GameClient;
using game_launcher::Settings;
using pocklet_test::ScopedEnv;
using pocklet_test::ScratchDir;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("POCKLET_TESSARINE_HOME", (scratch_ / "home").string());
    env_.set("POCKLET_LOG", "warn");
    ASSERT_TRUE(common::log::install({"error", scratch_ / "log.txt", "game_launcher"}));
  }
  void TearDown() override { common::log::testing::reset(); }

  fs::path folder() const { return scratch_ / "home" / "config" / "launcher"; }
  fs::path file() const { return folder() / "launcher.toml"; }
  void write(const std::string& text) {
    fs::create_directories(folder());
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
  }
  // Records written since the last call.
  std::string new_records() {
    const std::string all = read_all(scratch_ / "log.txt");
    std::string fresh = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return fresh;
  }

  ScratchDir scratch_{"gl-settings"};
  ScopedEnv env_;
  std::size_t seen_ = 0;
};

TEST_F(SettingsFile, LoadFollowsTheFileOrFallsBackWithTheRightWarning) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    Settings expected;
    const char* record;  // nullptr: nothing logged
  };
  const Settings defaults{};
  const Case cases[] = {
      {"no file", std::nullopt, defaults, nullptr},
      {"empty file", "", defaults, nullptr},
      {"only the switch", "pocklet_sync = true\n", {GameClient::Glimvale, true}, nullptr},
      {"both keys", "client = \"lumenreach\"\npocklet_sync = true\n", {GameClient::Lumenreach, true}, nullptr},
      {"an extra key is ignored", "volume = 3\npocklet_sync = true\n", {GameClient::Glimvale, true}, nullptr},
      {"client text in capitals", "client = \"Glimvale\"\npocklet_sync = true\n", defaults, "ignoring malformed"},
      {"switch of another type", "client = \"lumenreach\"\npocklet_sync = \"yes\"\n", defaults, "ignoring malformed"},
      {"client of another type", "client = 1\n", defaults, "ignoring malformed"},
      {"a key twice", "pocklet_sync = true\npocklet_sync = true\n", defaults, "ignoring malformed"},
      {"not TOML", "client = \n", defaults, "ignoring malformed"},
      {"not UTF-8", "pocklet_sync = true\n# \xff\xfe\n", defaults, "cannot read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(file(), ignored);
    if (c.content) write(*c.content);
    new_records();
    EXPECT_EQ(game_launcher::settings_load(), c.expected);
    const std::string records = new_records();
    if (c.record == nullptr) {
      EXPECT_EQ(records, "");
    } else {
      EXPECT_NE(records.find(std::string(c.record) + " " + file().string() + ": "), std::string::npos) << records;
      EXPECT_NE(records.find("WARN game_launcher::settings"), std::string::npos) << records;
    }
  }
  // The unknown client names itself and the two allowed texts.
  write("client = \"Glimvale\"\n");
  game_launcher::settings_load();
  EXPECT_NE(new_records().find("unknown variant `Glimvale`, expected `lumenreach` or `glimvale`"), std::string::npos);
}

TEST_F(SettingsFile, UnreadablePlacesGiveDefaultsWithoutBlocking) {
  fs::create_directories(file());  // a folder where the file should be
  EXPECT_EQ(game_launcher::settings_load(), Settings{});
  EXPECT_NE(new_records().find("cannot read " + file().string() + ": not a regular file"), std::string::npos);

  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);  // nobody writes: a blocking read would hang
  EXPECT_EQ(game_launcher::settings_load(), Settings{});
  EXPECT_NE(new_records().find("cannot read " + file().string() + ": not a regular file"), std::string::npos);
}

// A file over the cap is refused before it is read: one that is settings followed by a long
// comment, and a sparse one of 1.5 GiB that reading would hold whole in memory.
TEST_F(SettingsFile, AFileOverTheCapIsRefusedUnread) {
  write("pocklet_sync = true\n# " + std::string(game_launcher::kMaxSettingsFileBytes, 'x') + "\n");
  EXPECT_EQ(game_launcher::settings_load(), Settings{});
  const std::string over = "cannot read " + file().string() + ": larger than 64 KiB";
  EXPECT_NE(new_records().find(over), std::string::npos);

  write("");
  fs::resize_file(file(), 1536ull * 1024 * 1024);
  EXPECT_EQ(game_launcher::settings_load(), Settings{});
  EXPECT_NE(new_records().find(over), std::string::npos);

  write("pocklet_sync = true\n# " + std::string(game_launcher::kMaxSettingsFileBytes - 22, 'x'));
  ASSERT_EQ(fs::file_size(file()), game_launcher::kMaxSettingsFileBytes);
  EXPECT_EQ(game_launcher::settings_load(), (Settings{GameClient::Glimvale, true})) << "a file at the cap is read";
  EXPECT_EQ(new_records(), "");
}

TEST_F(SettingsFile, SaveWritesTheWholeFileAndLoadReadsItBack) {
  game_launcher::settings_save(GameClient::Glimvale, false);  // creates the folders
  EXPECT_EQ(read_all(file()), "client = \"glimvale\"\npocklet_sync = false\n");
  game_launcher::settings_save(GameClient::Lumenreach, true);
  EXPECT_EQ(read_all(file()), "client = \"lumenreach\"\npocklet_sync = true\n");
  EXPECT_EQ(game_launcher::settings_load(), (Settings{GameClient::Lumenreach, true}));
  EXPECT_FALSE(fs::exists(folder() / "launcher.toml.tmp"));
  EXPECT_EQ(new_records(), "");
}

TEST_F(SettingsFile, FailedSaveIsLoggedAndLeavesThePreviousFile) {
  game_launcher::settings_save(GameClient::Glimvale, true);
  const std::string before = read_all(file());

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizers' runtime needs descriptors of its own
  {
    // No descriptor left to open (root too is held to this): the new settings cannot be
    // written, while the log file, already open, still takes the error.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 3;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    game_launcher::settings_save(GameClient::Lumenreach, false);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
  std::string records = new_records();
  EXPECT_NE(records.find("ERROR game_launcher::settings: cannot save launcher settings: "), std::string::npos)
      << records;
  EXPECT_EQ(read_all(file()), before);
#endif

  // A configuration folder that cannot be made.
  fs::remove_all(scratch_ / "home");
  std::ofstream(scratch_ / "home") << "a file";
  game_launcher::settings_save(GameClient::Lumenreach, false);
  const std::string folder_records = new_records();
  EXPECT_NE(folder_records.find("cannot save launcher settings: "), std::string::npos) << folder_records;
}

// The reason of a failed save (shown to the user as well as logged) names launcher.toml, not
// the temporary the text went to first: a file size limit of one byte makes its write fail.
TEST_F(SettingsFile, AFailedSaveNamesTheSettingsFileNotItsTemporary) {
  game_launcher::settings_save(GameClient::Glimvale, true);
  const std::string before = read_all(file());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
  rlimit tiny = saved;
  tiny.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  const auto result = game_launcher::settings_save(GameClient::Lumenreach, false);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), file().string() + ": File too large");
  EXPECT_EQ(read_all(file()), before);
}

// Whatever sits at the name a save once used for its temporary (a link left by someone else)
// is neither written through nor made the settings file.
TEST_F(SettingsFile, SaveNeverWritesThroughALinkBesideTheFile) {
  game_launcher::settings_save(GameClient::Glimvale, true);
  const fs::path elsewhere = scratch_ / "elsewhere.txt";
  std::ofstream(elsewhere) << "not the launcher's";
  fs::create_symlink(elsewhere, folder() / "launcher.toml.tmp");
  game_launcher::settings_save(GameClient::Lumenreach, false);
  EXPECT_EQ(read_all(elsewhere), "not the launcher's");
  EXPECT_FALSE(fs::is_symlink(file()));
  EXPECT_EQ(read_all(file()), "client = \"lumenreach\"\npocklet_sync = false\n");
  EXPECT_EQ(new_records(), "");
}

}  // namespace
