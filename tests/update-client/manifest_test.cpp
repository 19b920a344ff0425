// The manifest's JSON form: the reader's message table, the version hash (its preimage
// built here byte by byte and hashed by b3sum) and the writer against a checked-in file.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "scratch/scratch.hpp"
#include "support/process.hpp"
#include "update-client/manifest.hpp"
#include "test-paths/test_paths.hpp"

namespace {

using namespace update_client;

// Checks the manifest code from both directions, with one hand-built manifest as the common
// reference. That manifest is written and compared with a stored file, parsed back, and hashed
// both by the library and by an external tool over separately assembled bytes. The reader tests
// instead start from JSON text made by a small template helper and check either the error message
// with its position or the decoded fields. The tests share no mutable state, since each builds its
// own manifest or text, so they can run in any order.
const std::string kHashA = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
const std::string kHashB = "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";

// Covers each entry kind, both policies, and optional fields both present and absent. Entries are
// initialised by position: path, kind, object hash, size, exec, link target, policy. A changed
// value here also changes the version hash and the written JSON, so the checked-in file has to
// change with it.
Manifest sample() {
  Manifest m;
  m.format_version = 7;
  m.platform = Platform::LinuxX86_64;
  Entry bin{"bin/pocklet-tessarine", EntryKind::File, parse_hash_hex(kHashA), 1234, true, std::nullopt,
            EntryPolicy::Replace};
  Entry link{"lib/libpocklet.so", EntryKind::Symlink, std::nullopt, std::nullopt, false,
             std::string("libpocklet.so.1"), EntryPolicy::Replace};
  Entry dir{"share", EntryKind::Dir, std::nullopt, std::nullopt, false, std::nullopt, EntryPolicy::Replace};
  Entry settings{"Glimvale/quenby.ini", EntryKind::File, parse_hash_hex(kHashB), 0, false, std::nullopt,
                 EntryPolicy::CreateOnly};
  // Escapes and non-ASCII text as the writer must keep them.
  Entry odd{"share/notes \"q\" \\ \t\x01 caf\xc3\xa9.txt", EntryKind::File, parse_hash_hex(kHashB), 5, false,
            std::nullopt, EntryPolicy::Replace};
  // The order of this list matters: it is the order of the JSON and it also feeds the version
  // hash.
  m.entries = {bin, link, dir, settings, odd};
  // Comes last because the hash covers the platform and the entries. The hash field itself is not
  // part of the input, so a later recomputation over the finished manifest gives the same value.
  m.version_hash = version_hash_of(m);
  return m;
}

// Binary mode keeps the bytes untranslated, so line endings count in a comparison. A file that
// cannot be opened yields an empty string rather than an exception, which then shows up as a
// failed comparison.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ManifestWriter, IsByteIdenticalToTheCheckedInRecord) {
  auto json = write_manifest_json(sample());
  ASSERT_TRUE(json.has_value()) << json.error();
  // The comparison is exact: even a final newline added to the stored file by an editor fails it.
  EXPECT_EQ(*json, slurp(test_paths::source_dir() / "tests/update-client/data/installed-golden.json"));
  auto back = parse_manifest(*json);
  ASSERT_TRUE(back.has_value()) << back.error();
  // Whole-manifest equality also proves that absent optional fields come back absent, not as zero
  // or empty text.
  EXPECT_EQ(*back, sample());
  // Recomputes the hash from the parsed entries and compares it with the one the JSON carried.
  EXPECT_TRUE(compute_version_hash(*back));
}

TEST(ManifestWriter, EmptyEntriesAndInvalidUtf8) {
  Manifest m;
  m.platform = Platform::MacosX86_64;
  m.version_hash = version_hash_of(m);
  auto json = write_manifest_json(m);
  ASSERT_TRUE(json.has_value());
  // The version of 1 comes from the default, as it is not set above. An empty list stays on one
  // line as [], and the text ends at the brace without a newline.
  EXPECT_EQ(*json, "{\n  \"format_version\": 1,\n  \"platform\": \"macos-x86_64\",\n  \"version_hash\": \"" +
                       hash_to_hex(m.version_hash) + "\",\n  \"entries\": []\n}");
  // The byte 0xFF cannot occur in valid UTF-8, so the writer has to return an error instead of
  // emitting or replacing it.
  m.entries.push_back(Entry{"bad\xff", EntryKind::Dir, std::nullopt, std::nullopt, false, std::nullopt, EntryPolicy::Replace});
  EXPECT_FALSE(write_manifest_json(m).has_value());
}

// The preimage, spelled out here independently of the library, hashed by b3sum.
TEST(VersionHash, MatchesB3sumOfThePreimage) {
  Manifest m = sample();
  // The explicit length is needed because the literal holds NUL bytes; without it the string would
  // stop after one byte. This prefix is fixed at 1 although the sample's format version is 7.
  std::string pre("\x01\x00\x00\x00", 4);
  pre += "linux-x86_64";
  // The platform text has no length in front of it, so this byte marks its end. It cannot be
  // confused with the text, which is ASCII.
  pre += '\xff';
  // Appends eight bytes, lowest first, whatever the host's byte order: 1234 is 0x04D2 and becomes
  // D2 04 followed by six zero bytes.
  auto u64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) pre += static_cast<char>(v >> (8 * i));
  };
  // The first entry adds 81 bytes: 8 for the path length, 21 of path, 1 for kind, 1 + 32 for the
  // hash, 8 for size, 1 for exec, 8 for a zero target length and 1 for policy.
  for (const Entry& e : m.entries) {
    u64(e.path.size());
    pre += e.path;
    // The enumerator's numeric value goes into the hash, so renumbering the kinds would change the
    // version hash of existing manifests. The same holds for the policy byte below.
    pre += static_cast<char>(e.kind);
    // The hash has a presence byte, so an absent one differs from one of 32 zero bytes.
    if (e.object_hash) {
      pre += '\x01';
      pre.append(reinterpret_cast<const char*>(e.object_hash->data()), 32);
    } else {
      pre += '\x00';
    }
    // Size has no presence byte: absent and 0 produce the same eight zero bytes.
    u64(e.size.value_or(0));
    pre += e.exec ? '\x01' : '\x00';
    u64(e.symlink_target ? e.symlink_target->size() : 0);
    if (e.symlink_target) pre += *e.symlink_target;
    pre += static_cast<char>(e.policy);
  }
  pocklet_test::ScratchDir dir;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before b3sum reads it.
  std::ofstream(dir / "pre", std::ios::binary) << pre;
  auto b3 = update_test::run_capture({"b3sum", "--no-names", (dir / "pre").string()});
  ASSERT_EQ(b3.exit_code, 0);
  // Takes just the 64 hex digits, leaving out the line end that b3sum prints after them.
  EXPECT_EQ(hash_to_hex(version_hash_of(m)), b3.out.substr(0, 64));

  // Empty list: the constant, the platform text and 0xFF only.
  Manifest empty;
  empty.platform = Platform::MacosX86_64;
  // 17 is 4 constant bytes, 12 of platform text and the closing 0xFF; the length again keeps the
  // embedded NULs.
  std::ofstream(dir / "empty", std::ios::binary) << std::string("\x01\x00\x00\x00macos-x86_64\xff", 17);
  b3 = update_test::run_capture({"b3sum", "--no-names", (dir / "empty").string()});
  EXPECT_EQ(hash_to_hex(version_hash_of(empty)), b3.out.substr(0, 64));
}

TEST(VersionHash, FollowsEntriesAndPlatformNotFormatVersion) {
  Manifest m = sample();
  Manifest other_format = m;
  other_format.format_version = 99;
  EXPECT_EQ(version_hash_of(m), version_hash_of(other_format));
  Manifest reordered = m;
  std::swap(reordered.entries[0], reordered.entries[1]);
  EXPECT_NE(version_hash_of(m), version_hash_of(reordered));
  // Absent and zero size, absent and empty target, hash alike.
  Manifest zero = m;
  // Entry 2 is the directory, which has neither a size nor a target in the sample.
  zero.entries[2].size = 0;
  zero.entries[2].symlink_target = "";
  EXPECT_EQ(version_hash_of(m), version_hash_of(zero));
  EXPECT_TRUE(compute_version_hash(m));
  // Changes one hashed byte while the stored hash stays as it was, so the check must now fail.
  m.entries[0].exec = false;
  EXPECT_FALSE(compute_version_hash(m));
}

// Both arguments are pasted in as raw JSON. A non-empty extra must end with its own comma, because
// the entries key follows directly. The version hash is a fixed value that does not match the
// entries; parsing accepts that, as comparing them is the job of compute_version_hash.
std::string manifest_text(const std::string& entries, const std::string& extra = "") {
  return R"({"format_version":1,"platform":"linux-x86_64","version_hash":")" + kHashA + R"(",)" + extra +
         R"("entries":[)" + entries + "]}";
}

struct BadCase {
  std::string name;
  std::string json;
  std::string message;  // the text before " at line L column C"
};

TEST(ManifestReader, MessageTable) {
  const std::string h = kHashA;
  // Inputs sit just past a limit where there is one: 63 and 65 hash digits, 64 with one non-hex
  // character, and 4294967296, one above the largest 32-bit value. Messages are matched as
  // substrings, so a case may give just the beginning, as the NUL cases do.
  const std::vector<BadCase> cases = {
      {"missing manifest field", R"({"platform":"linux-x86_64","version_hash":")" + h + R"(","entries":[]})",
       "missing field `format_version`"},
      {"missing entries", R"({"format_version":1,"platform":"linux-x86_64","version_hash":")" + h + R"("})",
       "missing field `entries`"},
      {"missing path", manifest_text(R"({"kind":"file"})"), "missing field `path`"},
      {"missing kind", manifest_text(R"({"path":"a"})"), "missing field `kind`"},
      {"duplicate entry key", manifest_text(R"({"path":"a","kind":"file","path":"b"})"), "duplicate field `path`"},
      {"duplicate manifest key", manifest_text("", R"("platform":"linux-x86_64",)"), "duplicate field `platform`"},
      {"unknown kind", manifest_text(R"({"path":"a","kind":"fifo"})"),
       "unknown variant `fifo`, expected one of `file`, `symlink`, `dir`"},
      {"unknown policy", manifest_text(R"({"path":"a","kind":"file","policy":"keep"})"),
       "unknown variant `keep`, expected `replace` or `create-only`"},
      {"unknown platform", R"({"format_version":1,"platform":"amiga","version_hash":")" + h + R"(","entries":[]})",
       "unknown variant `amiga`, expected one of `macos-aarch64`, `macos-x86_64`, `windows-x86_64`, `linux-x86_64`, "
       "`linux-aarch64`"},
      {"short hash", manifest_text(R"({"path":"a","kind":"file","object_hash":")" + h.substr(1) + R"("})"),
       "invalid hash: expected 64 hex characters"},
      {"long hash", R"({"format_version":1,"platform":"linux-x86_64","version_hash":")" + h + R"(0","entries":[]})",
       "invalid hash: expected 64 hex characters"},
      {"non-hex hash", manifest_text(R"({"path":"a","kind":"file","object_hash":")" + h.substr(1) + R"(z"})"),
       "invalid hash: expected 64 hex characters"},
      {"short positional entry", manifest_text(R"(["a"])"), "invalid length 1, expected struct Entry with 7 elements"},
      {"short positional manifest", R"([1,"linux-x86_64"])",
       "invalid length 2, expected struct Manifest with 4 elements"},
      {"exec not boolean", manifest_text(R"({"path":"a","kind":"file","exec":1})"),
       "invalid type: integer `1`, expected a boolean"},
      {"exec null", manifest_text(R"({"path":"a","kind":"file","exec":null})"),
       "invalid type: null, expected a boolean"},
      {"negative size", manifest_text(R"({"path":"a","kind":"file","size":-1})"),
       "invalid value: integer `-1`, expected u64"},
      {"fractional size", manifest_text(R"({"path":"a","kind":"file","size":1.5})"),
       "invalid type: floating point `1.5`, expected u64"},
      {"format version too large",
       R"({"format_version":4294967296,"platform":"linux-x86_64","version_hash":")" + h + R"(","entries":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {"entry of wrong type", manifest_text("5"), "invalid type: integer `5`, expected struct Entry"},
      {"manifest of wrong type", R"("text")", "invalid type: string \"text\", expected struct Manifest"},
      {"kind of wrong type", manifest_text(R"({"path":"a","kind":3})"),
       "invalid type: integer `3`, expected variant identifier"},
      {"entries not a list", R"({"format_version":1,"platform":"linux-x86_64","version_hash":")" + h +
                                 R"(","entries":{}})",
       "invalid type: map, expected a sequence"},
      {"absolute path", manifest_text(R"({"path":"/etc/passwd","kind":"file"})"), "unsafe entry path `/etc/passwd`"},
      {"dot-dot segment", manifest_text(R"({"path":"a/../../x","kind":"file"})"), "unsafe entry path `a/../../x`"},
      {"NUL in a path", manifest_text(R"({"path":"x/..\u0000","kind":"file"})"), "unsafe entry path"},
      // A path that names the tree itself (a file there would replace the whole install) or a
      // folder under another spelling.
      {"empty path", manifest_text(R"({"path":"","kind":"file"})"), "unsafe entry path ``"},
      {"the tree itself", manifest_text(R"({"path":".","kind":"file"})"), "unsafe entry path `.`"},
      {"the tree with a slash", manifest_text(R"({"path":"./","kind":"dir"})"), "unsafe entry path `./`"},
      {"trailing dot segment", manifest_text(R"({"path":"a/.","kind":"file"})"), "unsafe entry path `a/.`"},
      {"inner dot segment", manifest_text(R"({"path":"a/./b","kind":"file"})"), "unsafe entry path `a/./b`"},
      {"empty segment", manifest_text(R"({"path":"a//b","kind":"file"})"), "unsafe entry path `a//b`"},
      {"trailing slash", manifest_text(R"({"path":"a/","kind":"dir"})"), "unsafe entry path `a/`"},
      // The install's own state folder: a running launcher's lock and records.
      {"the state folder", manifest_text(R"({"path":".state","kind":"dir"})"),
       "entry path `.state` lies in the install's own state folder `.state`"},
      {"the launcher's lock", manifest_text(R"({"path":".state/launcher.lock","kind":"file"})"),
       "entry path `.state/launcher.lock` lies in the install's own state folder `.state`"},
      {"NUL in a link target", manifest_text(R"({"path":"l","kind":"symlink","symlink_target":"a\u0000b"})"),
       "unsafe symlink target"},
      {"trailing text", manifest_text("") + "x", "syntax error"},
      {"empty document", "", "syntax error"},
      {"deep nesting in an ignored key", manifest_text("", R"("junk":)" + std::string(200, '[') +
                                                               std::string(200, ']') + ","),
       "recursion limit exceeded"},
  };
  // Anchored at the end, so the position must be the last thing in the message.
  const std::regex position(" at line [0-9]+ column [0-9]+$");
  for (const BadCase& c : cases) {
    auto parsed = parse_manifest(c.json);
    // Stops the table here because a successful parse has no error to read below; the other two
    // checks let later cases run.
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_NE(parsed.error().find(c.message), std::string::npos) << c.name << ": " << parsed.error();
    EXPECT_TRUE(std::regex_search(parsed.error(), position)) << c.name << ": " << parsed.error();
  }
}

TEST(ManifestReader, PositionNamesTheLine) {
  std::string json = "{\n  \"format_version\": 1,\n  \"platform\": \"linux-x86_64\",\n  \"version_hash\": \"" + kHashA +
                     "\",\n  \"entries\": [\n    {\"path\": \"a\", \"kind\": \"pipe\"}\n  ]\n}";
  auto parsed = parse_manifest(json);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_NE(parsed.error().find("unknown variant `pipe`"), std::string::npos);
  EXPECT_NE(parsed.error().find(" at line 6 column "), std::string::npos) << parsed.error();
}

TEST(ManifestReader, AcceptedForms) {
  std::string upper = kHashA;
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Defaults, nulls for the optional fields, unknown keys, uppercase hashes, surrounding
  // white space, dots inside a segment.
  auto parsed = parse_manifest(
      "  \n" +
      manifest_text(R"({"path":"a/.b/c..","kind":"file","object_hash":")" + upper +
                        R"(","size":null,"symlink_target":null,"colour":"blue"},)"
                        R"(["c","symlink",null,null,true,"d","create-only"],["e","dir"])",
                    R"("comment":{"x":[1,2]},)") +
      "\n\t");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // One entry is an object, one a full list of seven values, and one a list of two. The last shows
  // that path and kind suffice in positional form, while the table above rejects a list holding a
  // path alone.
  ASSERT_EQ(parsed->entries.size(), 3u);
  const Entry& a = parsed->entries[0];
  EXPECT_EQ(a.path, "a/.b/c..");
  // Uppercase digits decode to the same bytes, and printing gives lowercase again.
  EXPECT_EQ(hash_to_hex(*a.object_hash), kHashA);
  EXPECT_FALSE(a.size.has_value());
  // A missing exec means false, whereas an explicit null is an error in the table above.
  EXPECT_FALSE(a.exec);
  EXPECT_EQ(a.policy, EntryPolicy::Replace);
  const Entry& c = parsed->entries[1];
  EXPECT_EQ(c.kind, EntryKind::Symlink);
  EXPECT_TRUE(c.exec);
  EXPECT_EQ(c.symlink_target, "d");
  EXPECT_EQ(c.policy, EntryPolicy::CreateOnly);
  EXPECT_EQ(parsed->entries[2].kind, EntryKind::Dir);
  // Only the state folder at the top of the tree is the install's own.
  auto state_like = parse_manifest(manifest_text(R"({"path":".stately","kind":"dir"},{"path":"a/.state","kind":"dir"})"));
  // The first path shares just the leading characters of the reserved name, and the second has
  // that name below the top level, so the match must be on the whole first segment.
  ASSERT_TRUE(state_like.has_value()) << state_like.error();
  EXPECT_EQ(state_like->entries.size(), 2u);
  // Positional manifest.
  auto positional = parse_manifest(R"([3,"linux-aarch64",")" + kHashA + R"(",[]])");
  // The positional order is format version, platform, version hash, entries.
  ASSERT_TRUE(positional.has_value()) << positional.error();
  EXPECT_EQ(positional->format_version, 3u);
  EXPECT_EQ(positional->platform, Platform::LinuxAarch64);
}

}  // namespace
