#include "desktop/save_record.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <limits>

#include "common/toml_text.hpp"
#include "common/utf8.hpp"
#include "core/save_slot.hpp"
#include "desktop/settings.hpp"

namespace desktop {
namespace {

// The inside of a text value as save_toml_text writes it: "…" holding no quote, backslash or
// control character but the tab, or '…' holding no apostrophe or such control character;
// UTF-8 throughout. Nothing for anything else.
std::optional<std::string_view> written_text(std::string_view value) {
  if (value.size() < 2 || (value.front() != '"' && value.front() != '\'') || value.back() != value.front())
    return std::nullopt;
  const char quote = value.front();
  const std::string_view inside = value.substr(1, value.size() - 2);
  for (const char ch : inside) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F || ch == quote || (quote == '"' && ch == '\\')) return std::nullopt;
  }
  if (!common::utf8::is_valid(inside)) return std::nullopt;
  return inside;
}

// The field of `meta` at a text index (0 to 2) or a number index (3 to 5) of
// save_meta_field_index.
std::string& text_field(SaveMeta& meta, int index) {
  return index == 0 ? meta.name : index == 1 ? meta.character : meta.firmware_version;
}
std::uint64_t& number_field(SaveMeta& meta, int index) {
  return index == 3 ? meta.created_unix : index == 4 ? meta.last_played_unix : meta.play_seconds;
}

// A whole number as save_toml_text writes it: decimal digits, no sign, no underscore, no
// leading zero, at most the largest 64-bit signed integer (TOML's range).
std::optional<std::uint64_t> written_number(std::string_view value) {
  if (value.empty() || value.size() > 19 || (value.size() > 1 && value.front() == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return n;
}

// Any record text, through the TOML parser.
std::expected<SaveMeta, std::string> parse_toml_record(const std::string& text) {
  if (!common::utf8::is_valid(text)) return std::unexpected(fmt::format("{} is not UTF-8 text", core::SaveSlot::kRecordFile));
  if (const auto at = common::toml_text::first_unsafe_character(text))
    return std::unexpected(fmt::format("{} line {}: a character TOML does not allow there", core::SaveSlot::kRecordFile, at->line));
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(fmt::format("{} line {}: {}", core::SaveSlot::kRecordFile, e.source().begin.line, e.description()));
  }
  SaveMeta meta;
  for (const auto& [key, node] : table) {
    const int index = save_meta_field_index(key.str());
    if (index == 6) continue;
    if (index <= 2) {
      if (!node.is_string()) return std::unexpected(fmt::format("{} is not a text", key.str()));
      const std::string& value = node.as_string()->get();
      text_field(meta, index) = value;
    } else {
      if (!node.is_integer() || node.as_integer()->get() < 0)
        return std::unexpected(fmt::format("{} is not a whole number of 0 or more", key.str()));
      const auto value = static_cast<std::uint64_t>(node.as_integer()->get());
      number_field(meta, index) = value;
    }
  }
  return meta;
}

}  // namespace

int save_meta_field_index(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"name", "character", "firmware_version", "created_unix",
                                               "last_played_unix", "play_seconds"};
  for (int i = 0; i < 6; ++i)
    if (kKeys[i] == key) return i;
  return 6;
}

std::string save_toml_text(const SaveMeta& meta) {
  return fmt::format(
      "name = {}\ncharacter = {}\nfirmware_version = {}\ncreated_unix = {}\nlast_played_unix = {}\nplay_seconds = {}\n",
      toml_string(meta.name), toml_string(meta.character), toml_string(meta.firmware_version), meta.created_unix,
      meta.last_played_unix, meta.play_seconds);
}

std::optional<SaveMeta> read_written_record(std::string_view text) {
  SaveMeta meta;
  unsigned seen = 0;
  while (!text.empty()) {
    const std::size_t equals = text.find(" = ");
    const std::size_t end = text.find('\n');
    if (equals == std::string_view::npos || end == std::string_view::npos || end < equals) return std::nullopt;
    const int index = save_meta_field_index(text.substr(0, equals));
    if (index == 6 || (seen & (1u << index)) != 0) return std::nullopt;  // a duplicate is the parser's error
    seen |= 1u << index;
    const std::string_view value = text.substr(equals + 3, end - equals - 3);
    text.remove_prefix(end + 1);
    if (index <= 2) {
      const auto inside = written_text(value);
      if (!inside) return std::nullopt;
      text_field(meta, index) = *inside;
    } else {
      const auto number = written_number(value);
      if (!number) return std::nullopt;
      number_field(meta, index) = *number;
    }
  }
  return meta;
}

std::expected<SaveMeta, std::string> parse_save_record(const std::string& text) {
  if (auto written = read_written_record(text)) return std::move(*written);
  return parse_toml_record(text);
}

}  // namespace desktop
