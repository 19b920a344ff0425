#pragma once
// A save's record (save.toml) as text: the fields, the text the program writes for them and
// the reading of such a text back. Listing a library reads one record a save, so the reader
// takes a short way for the lines save_toml_text writes and hands any other text to the TOML
// parser, whose answer it would give anyway.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace desktop {

struct SaveMeta {
  std::string name = "Pocklet";
  std::string character;
  std::string firmware_version;
  std::uint64_t created_unix = 0;
  std::uint64_t last_played_unix = 0;
  std::uint64_t play_seconds = 0;
  friend bool operator==(const SaveMeta&, const SaveMeta&) = default;
};

// 0 name, 1 character, 2 firmware_version, 3 created_unix, 4 last_played_unix,
// 5 play_seconds, 6 anything else.
int save_meta_field_index(std::string_view key);

std::string save_toml_text(const SaveMeta& meta);

// The fields of a text made only of lines `key = value` as save_toml_text writes them: each a
// known key at most once, a text in "…" without escapes or in '…' (UTF-8, no control
// character but the tab), a whole number without sign, underscores or leading zeros that fits
// 63 bits; every line ends with a line feed. Nothing for any other text, which may still be a
// record (the TOML parser decides).
std::optional<SaveMeta> read_written_record(std::string_view text);

// The record's fields, or why the text is not a record ("save.toml line 2: …", "name is not a
// text", "save.toml is not UTF-8 text", …).
std::expected<SaveMeta, std::string> parse_save_record(const std::string& text);

}  // namespace desktop
