// Save folders: the record's layout and reading rules, the listing order, the folder-name
// table, and deleting or renaming refusing a save another process holds open.
#include "desktop/save_slots.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "desktop/emu_session.hpp"
#include "lock_holder.hpp"
#include "scratch/planted.hpp"
#include "scratch/scratch.hpp"

namespace {

using namespace desktop;
namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

SaveEntry make_save(const fs::path& saves, const std::string& folder, SaveMeta meta) {
  SaveEntry e;
  e.dir = saves / folder;
  e.folder = folder;
  e.meta = std::move(meta);
  fs::create_directories(e.dir);
  EXPECT_TRUE(write_save_toml(e));
  return e;
}

TEST(SaveRecord, LayoutAndReadBack) {
  pocklet_test::ScratchDir dir("vrel2-saves");
  SaveMeta meta{"My \"save\"", "Jub", "1.09.03", 1700000000, 1700000100, 42};
  const auto e = make_save(dir.path(), "s", meta);
  EXPECT_EQ(read(e.dir / "save.toml"),
            "name = 'My \"save\"'\ncharacter = \"Jub\"\nfirmware_version = \"1.09.03\"\ncreated_unix = 1700000000\n"
            "last_played_unix = 1700000100\nplay_seconds = 42\n");
  auto back = read_save_toml(e.dir);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->meta, meta);
  EXPECT_EQ(back->folder, "s");
  EXPECT_FALSE(back->has_snapshot);
  write(e.dir / "state.snapshot", "VREL2SAV");
  EXPECT_TRUE(read_save_toml(e.dir)->has_snapshot);
}

TEST(SaveRecord, ReadingRules) {
  pocklet_test::ScratchDir dir("vrel2-saves");
  struct Case {
    std::string_view text;
    bool listed;
  };
  const Case cases[] = {
      {"character = \"Zell\"\n", true},
      {"name = \"x\"\nextra = [1, 2]\n", true},
      {"play_seconds = \"10\"\n", false},
      {"created_unix = -1\n", false},
      {"last_played_unix = -5\n", false},
      {"play_seconds = -1\n", false},
      {"name = 3\n", false},
      {"name = \"a\"\nname = \"b\"\n", false},
      {"name = [\n", false},
      {"name = \"\xFF\"\n", false},
  };
  for (const auto& c : cases) {
    const fs::path d = dir.path() / "case";
    fs::remove_all(d);
    fs::create_directories(d);
    write(d / "save.toml", c.text);
    EXPECT_EQ(read_save_toml(d).has_value(), c.listed) << c.text;
  }
  // Only a character: every other field takes its default.
  write(dir.path() / "case" / "save.toml", "character = \"Zell\"\n");
  const auto defaults = read_save_toml(dir.path() / "case");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->meta, (SaveMeta{"Pocklet", "Zell", "", 0, 0, 0}));
  // A folder name that is not UTF-8 shows with U+FFFD.
  const fs::path odd = dir.path() / "ab\xFF";
  fs::create_directories(odd);
  write(odd / "save.toml", "name = \"odd\"\n");
  const auto odd_entry = read_save_toml(odd);
  ASSERT_TRUE(odd_entry);
  EXPECT_EQ(odd_entry->folder, "ab\xEF\xBF\xBD");
  EXPECT_EQ(odd_entry->dir, odd) << "the path itself stays bytes";
}

// The record's fields as the TOML parser reads them, or nothing where it refuses the text.
std::optional<SaveMeta> as_the_parser_reads(const std::string& text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  SaveMeta meta;
  meta.name = table["name"].value_or(meta.name);
  meta.character = table["character"].value_or(std::string());
  meta.firmware_version = table["firmware_version"].value_or(std::string());
  meta.created_unix = static_cast<std::uint64_t>(table["created_unix"].value_or(std::int64_t{0}));
  meta.last_played_unix = static_cast<std::uint64_t>(table["last_played_unix"].value_or(std::int64_t{0}));
  meta.play_seconds = static_cast<std::uint64_t>(table["play_seconds"].value_or(std::int64_t{0}));
  return meta;
}

// The short way through the lines the program writes gives what the TOML parser gives, and
// every other text goes to the parser: the record reads the same either way.
TEST(SaveRecord, TheWrittenFormReadsAsTheParserReadsIt) {
  const auto written = [](std::string name, std::uint64_t created = 1700000000) {
    return save_toml_text({std::move(name), "Brae", "1.09.03", created, created + 60, 42});
  };
  const struct {
    std::string text;
    bool short_way;
  } cases[] = {
      {written("Save 1"), true},
      {written(""), true},
      {written("My \"save\""), true},  // written in '…'
      {written("Zell's"), true},       // in "…"
      {written("tab\there = # [x]"), true},
      {written("J\u00FCbel \u65E5\u672C \U0001F3AE"), true},
      {written("\u0085 \u00A0 \u2028 \uFEFF \uFFFF"), true},
      {written("Save", 0), true},
      {written("Save", 9223372036854775747u), true},
      {"character = \"Zell\"\n", true},
      {"", true},
      {written("Both \" and '"), false},  // escaped
      {written("Line\nbreak"), false},
      {"name = \"a\"\r\ncharacter = \"b\"\r\n", false},
      {"# a comment\nname = \"a\"\n", false},
      {"name = \"a\"", false},
      {"name=\"a\"\n", false},
      {"name = \"a\" # note\n", false},
      {"name = \"\"\"a\"\"\"\n", false},
      {"name = '''a'''\n", false},
      {"\"name\" = \"a\"\n", false},
      {"extra = 1\nname = \"a\"\n", false},
      {"play_seconds = 1_000\n", false},
      {"play_seconds = +5\n", false},
      {"play_seconds = 0x10\n", false},
      {"play_seconds = 007\n", false},
      {"play_seconds = 9223372036854775808\n", false},
      {"name = \"a\"\nname = \"b\"\n", false},
      {"name = \"del \x7F\"\n", false},
      {"name = \"bell \x07\"\n", false},
      {"name = \"\xC3\"\n", false},
      {"name = \"\xED\xA0\x80\"\n", false},
      {"name = 'a'b'\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto quick = read_written_record(c.text);
    EXPECT_EQ(quick.has_value(), c.short_way);
    const auto expected = as_the_parser_reads(c.text);
    const auto read = parse_save_record(c.text);
    ASSERT_EQ(read.has_value(), expected.has_value()) << (read ? "" : read.error());
    if (!expected) continue;
    EXPECT_EQ(*read, *expected);
    if (quick) {
      EXPECT_EQ(*quick, *expected);
    }
  }
}

TEST(SaveListing, NewestPlayedFirstThenNewestCreated) {
  pocklet_test::ScratchDir dir("vrel2-saves");
  EXPECT_TRUE(list_saves(dir.path() / "missing").empty());
  make_save(dir.path(), "old", {"old", "", "", 100, 100, 0});
  make_save(dir.path(), "tie-older", {"tie-older", "", "", 200, 500, 0});
  make_save(dir.path(), "tie-newer", {"tie-newer", "", "", 300, 500, 0});
  make_save(dir.path(), "never-played", {"never-played", "", "", 400, 400, 0});
  make_save(dir.path(), "recent", {"recent", "", "", 50, 900, 0});
  write(dir.path() / "a-file", "x");
  fs::create_directories(dir.path() / "no-record");
  std::vector<std::string> names;
  for (const auto& e : list_saves(dir.path())) names.push_back(e.meta.name);
  EXPECT_EQ(names, (std::vector<std::string>{"recent", "tie-newer", "tie-older", "never-played", "old"}));
}

// A folder whose save.toml exists but is no record is still the user's save: listed, marked
// damaged with the reason, and left exactly as it was. A folder without save.toml is no save.
TEST(SaveListing, DamagedRecordsAreListedWithTheReasonAndLeftAlone) {
  pocklet_test::ScratchDir dir("vrel2-saves");
  struct Case {
    std::string folder;
    std::function<void(const fs::path& record)> make;
    std::string reason;
  };
  const auto text = [](std::string t) { return [t](const fs::path& p) { write(p, t); }; };
  const std::vector<Case> cases = {
      {"syntax", text("name = [\n"), "save.toml line 1: "},
      {"twice", text("name = \"a\"\nname = \"b\"\n"), "save.toml line 2: "},
      {"type", text("play_seconds = \"10\"\n"), "play_seconds is not a whole number of 0 or more"},
      {"negative", text("created_unix = -1\n"), "created_unix is not a whole number of 0 or more"},
      {"name", text("name = 3\n"), "name is not a text"},
      {"bytes", text("name = \"\xFF\"\n"), "save.toml is not UTF-8 text"},
      {"folder", [](const fs::path& p) { fs::create_directories(p); }, "save.toml is not a regular file"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "save.toml is not a regular file"},
      {"huge", text(std::string(2u << 20, '#')), "save.toml is larger than"},
      {"dangling", [](const fs::path& p) { fs::create_symlink("gone.toml", p); }, "save.toml: No such file or directory"},
  };
  for (const Case& c : cases) {
    fs::create_directories(dir.path() / c.folder);
    write(dir.path() / c.folder / "flash.bin", "kept");
    c.make(dir.path() / c.folder / "save.toml");
  }
  make_save(dir.path(), "fine", {"Fine", "Jub", "1.09.03", 5, 5, 0});
  fs::create_directories(dir.path() / "no-record");

  const auto saves = list_saves(dir.path());
  ASSERT_EQ(saves.size(), cases.size() + 1) << "every damaged save is listed, the folder without a record not";
  EXPECT_EQ(saves.front().folder, "fine");
  EXPECT_FALSE(saves.front().damage);
  for (const Case& c : cases) {
    const auto it = std::find_if(saves.begin(), saves.end(), [&](const SaveEntry& e) { return e.folder == c.folder; });
    ASSERT_NE(it, saves.end()) << c.folder;
    ASSERT_TRUE(it->damage) << c.folder;
    EXPECT_EQ(it->damage->rfind(c.reason, 0), 0u) << c.folder << ": " << *it->damage;
    EXPECT_EQ(it->dir, dir.path() / c.folder);
    EXPECT_FALSE(read_save_toml(it->dir)) << "a damaged save is not a readable record";
    // Nothing writes defaults over the user's record.
    EXPECT_FALSE(write_save_toml(*it)) << c.folder;
    EXPECT_EQ(read(dir.path() / c.folder / "flash.bin"), "kept");
  }
  EXPECT_EQ(read(dir.path() / "syntax" / "save.toml"), "name = [\n");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "dangling" / "save.toml"));
  EXPECT_TRUE(fs::is_fifo(dir.path() / "fifo" / "save.toml"));
}

TEST(SaveFolderName, NamingTable) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"My Save!", "my-save-1700000000"},
      {"!!!", "save-1700000000"},
      {"", "save-1700000000"},
      {"a  b", "a--b-1700000000"},
      {"\xC3\x84" "BC", "\xC3\xA4" "bc-1700000000"},                       // ÄBC -> äbc
      {"../etc/passwd", "etc-passwd-1700000000"},                           // one component, never ".."
      {".", "save-1700000000"},
      {"a/b c.d", "a-b-c-d-1700000000"},
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82-1700000000"},                   // ΟΣ -> ος (final sigma)
      {"\xE2\x85\xA0\xC2\xB2", "\xE2\x85\xB0\xC2\xB2-1700000000"},           // Ⅰ² (Nl, No) kept: ⅰ²
      {"\xEF\xBC\x91" "x", "\xEF\xBC\x91" "x-1700000000"},                   // fullwidth digit (Nd)
      {"\xC4\xB0", "i\xCC\x87-1700000000"},                                   // İ -> i + combining dot
      {"caf\xC3\xA9 \xF0\x9F\x8E\xAE", "caf\xC3\xA9-1700000000"},            // emoji is no letter
      {"a\xFF" "b", "a-b-1700000000"},                                       // a byte of no character
      {"%s%n{}", "s-n-1700000000"},                                          // never a format string
  };
  for (const auto& [name, folder] : cases) EXPECT_EQ(save_folder_base(name, 1700000000), folder) << name;

  pocklet_test::ScratchDir dir("vrel2-saves");
  EXPECT_EQ(save_folder_name(dir.path(), "My Save!", 1700000000), "my-save-1700000000");
  fs::create_directories(dir.path() / "my-save-1700000000");
  EXPECT_EQ(save_folder_name(dir.path(), "My Save!", 1700000000), "my-save-1700000000-1");
  write(dir.path() / "my-save-1700000000-1", "a file takes the name too");
  EXPECT_EQ(save_folder_name(dir.path(), "My Save!", 1700000000), "my-save-1700000000-2");
}

TEST(SaveLocking, DeleteAndRenameRefuseASaveOpenInAnotherProcess) {
  pocklet_test::ScratchDir dir("vrel2-saves");
  const auto e = make_save(dir.path(), "my-save-1", {"My save", "Jub", "1.09.03", 1, 1, 0});
  {
    desktop_test::LockHolder other_window(e.dir);
    auto lock = SaveLock::acquire(e.dir);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().failure, SaveLock::Failure::HeldElsewhere);
    auto deleted = delete_save(dir.path(), "my-save-1");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), "\"My save\" is already open in another window.");
    auto renamed = rename_save(dir.path(), "my-save-1", "  Other  ");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error(), "\"My save\" is already open in another window.");
    EXPECT_TRUE(fs::exists(e.dir / "save.toml"));
    EXPECT_EQ(read_save_toml(e.dir)->meta.name, "My save");
  }
  // Once the other window is gone both go ahead.
  ASSERT_TRUE(rename_save(dir.path(), "my-save-1", "  Other  "));
  EXPECT_EQ(read_save_toml(e.dir)->meta.name, "Other");
  ASSERT_TRUE(delete_save(dir.path(), "my-save-1"));
  EXPECT_FALSE(fs::exists(e.dir));

  // Only save folders of this saves folder are deleted.
  fs::create_directories(dir.path() / "plain");
  EXPECT_EQ(delete_save(dir.path(), "plain").error(), "Could not delete the save: not a save directory");
  EXPECT_EQ(delete_save(dir.path(), "..").error(), "Could not delete the save: not a save directory");
  EXPECT_TRUE(fs::exists(dir.path() / "plain"));

  // The lock's descriptor does not leak into child programs.
  const auto e2 = make_save(dir.path(), "s2", {});
  auto held = SaveLock::acquire(e2.dir);
  ASSERT_TRUE(held);
  EXPECT_NE(::fcntl(held->fd(), F_GETFD) & FD_CLOEXEC, 0);
}

// save.lock is never followed: a link in its place, dangling or not, creates and locks
// nothing outside the save folder; the save then opens unguarded, as on a file system
// without locks.
TEST(SaveLocking, ALinkAsTheLockFileIsNotFollowed) {
  pocklet_test::ScratchDir dir("vrel2-saves");
  const auto e = make_save(dir.path(), "s", {"Linked", "Jub", "1.09.03", 1, 1, 0});
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  write(outside / "existing", "kept");
  for (const fs::path& target : {outside / "created-by-the-lock", outside / "existing"}) {
    fs::remove(e.dir / "save.lock");
    fs::create_symlink(target, e.dir / "save.lock");
    auto lock = SaveLock::acquire(e.dir);
    ASSERT_FALSE(lock) << target;
    EXPECT_EQ(lock.error().failure, SaveLock::Failure::Unavailable);
    EXPECT_FALSE(lock.error().text.empty());
  }
  EXPECT_FALSE(fs::exists(outside / "created-by-the-lock"));
  EXPECT_EQ(read(outside / "existing"), "kept");
  EXPECT_TRUE(fs::is_symlink(e.dir / "save.lock"));
}

// A save whose image (otp.bin, flash.bin) is a FIFO, a link or a folder: Play says at once
// what stands there and reads nothing through a link; the user's file keeps its bytes.
TEST(SaveImages, AnImageThatIsNotARegularFileIsRefusedAtPlay) {
  using pocklet_test::Planted;
  struct Image {
    const char* file;
    const char* what;
  };
  for (const Image image : {Image{"otp.bin", "the save's OTP"}, Image{"flash.bin", "the save's flash image"}}) {
    for (const Planted kind : pocklet_test::kEveryPlanted) {
      SCOPED_TRACE(std::string(image.file) + " is " + pocklet_test::planted_name(kind));
      pocklet_test::ScratchDir dir("vrel2-saves");
      pocklet_test::ScopedEnv env("VREL2_USB_DIR", (dir / "usb").string());
      const pocklet_test::PlantedPlace place(dir / "elsewhere");
      const auto e = make_save(dir / "saves", "s", {"Planted", "Jub", "1.09.03", 1, 1, 0});
      write(e.dir / "otp.bin", std::string(0x4000, '\x11'));
      write(e.dir / "flash.bin", std::string(0x200000, '\x22'));
      fs::remove(e.dir / image.file);
      place.plant(kind, e.dir / image.file);
      auto entry = read_save_folder(e.dir);
      ASSERT_TRUE(entry);

      OpenRequest request;
      request.entry = *entry;
      // What Play says: the error, or "opened".
      auto opening = std::async(std::launch::async, [&]() -> std::string {
        auto opened = open_emu_session(std::move(request), DesktopConfig{});
        return opened ? "opened" : opened.error();
      });
      ASSERT_EQ(opening.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "Play waited";
      EXPECT_EQ(opening.get(),
                "Could not read " + std::string(image.what) + ": " + pocklet_test::planted_refusal(kind));
      EXPECT_TRUE(place.untouched());
    }
  }
}

}  // namespace
