#include "desktop/save_slots.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <toml++/toml.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/os_error.hpp"
#include "common/toml_text.hpp"
#include "common/utf8.hpp"
#include "desktop/settings.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxSaveTomlBytes = 1 << 20;

bool alphanumeric(char32_t c) {
  const auto code = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(code);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool path_exists(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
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

std::expected<void, std::string> write_save_toml(const SaveEntry& entry) {
  // A damaged record stays as it is for the user to look at; defaults never replace it.
  if (entry.damage) return std::unexpected(fmt::format("the save is damaged ({})", *entry.damage));
  auto written = common::write_file_atomic(entry.slot().record(), std::string_view(save_toml_text(entry.meta)));
  if (!written) return std::unexpected(written.error().code.message());
  return {};
}

namespace {

// Why a record could not be read, as the library shows it.
std::string read_failure_text(const common::FileError& error) {
  const int code = error.code.value();
  if (code == EINVAL) return fmt::format("{} is not a regular file", core::SaveSlot::kRecordFile);
  if (code == EFBIG) return fmt::format("{} is larger than {} bytes", core::SaveSlot::kRecordFile, kMaxSaveTomlBytes);
  return fmt::format("{}: {}", core::SaveSlot::kRecordFile, error.code.message());
}

// The record's fields, or why the text is not a record.
std::expected<SaveMeta, std::string> parse_record(const std::string& text) {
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
      (index == 0 ? meta.name : index == 1 ? meta.character : meta.firmware_version) = value;
    } else {
      if (!node.is_integer() || node.as_integer()->get() < 0)
        return std::unexpected(fmt::format("{} is not a whole number of 0 or more", key.str()));
      const auto value = static_cast<std::uint64_t>(node.as_integer()->get());
      (index == 3 ? meta.created_unix : index == 4 ? meta.last_played_unix : meta.play_seconds) = value;
    }
  }
  return meta;
}

}  // namespace

std::optional<SaveEntry> read_save_folder(const fs::path& dir) {
  fs::path name = dir.filename();
  if (name.empty()) name = dir.parent_path().filename();  // "saves/x/" names x
  if (name.empty()) return std::nullopt;
  const core::SaveSlot slot(dir);
  if (!path_exists(slot.record())) return std::nullopt;  // no record: not a save
  SaveEntry entry;
  entry.folder = common::utf8::to_text_lossy(name.native());
  entry.dir = dir;
  auto text = common::read_file_capped(slot.record(), kMaxSaveTomlBytes);
  std::expected<SaveMeta, std::string> meta =
      text ? parse_record(*text) : std::unexpected(read_failure_text(text.error()));
  if (!meta) {
    entry.damage = std::move(meta.error());
    return entry;
  }
  entry.meta = std::move(*meta);
  std::error_code ec;
  entry.has_snapshot = fs::exists(slot.snapshot(), ec) && !ec;
  return entry;
}

std::optional<SaveEntry> read_save_toml(const fs::path& dir) {
  auto entry = read_save_folder(dir);
  if (!entry || entry->damage) return std::nullopt;
  return entry;
}

std::vector<SaveEntry> list_saves(const fs::path& saves_dir) {
  std::vector<SaveEntry> saves;
  std::error_code ec;
  fs::directory_iterator it(saves_dir, ec);
  if (ec) return saves;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto entry = read_save_folder(saves_dir / it->path().filename())) saves.push_back(std::move(*entry));
  }
  std::stable_sort(saves.begin(), saves.end(), [](const SaveEntry& a, const SaveEntry& b) {
    if (a.meta.last_played_unix != b.meta.last_played_unix) return a.meta.last_played_unix > b.meta.last_played_unix;
    return a.meta.created_unix > b.meta.created_unix;
  });
  return saves;
}

std::optional<platform::gui::Image> read_thumbnail(const SaveEntry& entry) {
  static constexpr platform::gui::PngLimits kThumbnailLimits{4u << 20, 1024, 1024};
  auto image = platform::gui::read_png(entry.slot().thumbnail(), kThumbnailLimits);
  if (!image) return std::nullopt;
  return std::move(*image);
}

std::string save_folder_base(std::string_view name, std::uint64_t created) {
  icu::UnicodeString hyphenated;
  std::string_view rest = name;
  while (!rest.empty()) {
    auto decoded = common::utf8::decode(rest);
    if (!decoded) {  // a byte of no character: one hyphen, like any other non-alphanumeric
      hyphenated.append(static_cast<UChar32>('-'));
      rest.remove_prefix(1);
      continue;
    }
    hyphenated.append(alphanumeric(decoded->code) ? static_cast<UChar32>(decoded->code) : UChar32{'-'});
    rest.remove_prefix(decoded->length);
  }
  hyphenated.toLower(icu::Locale::getRoot());  // full mapping; final sigma by context
  std::string lowered;
  hyphenated.toUTF8String(lowered);
  const auto first = lowered.find_first_not_of('-');
  lowered = first == std::string::npos ? std::string() : lowered.substr(first, lowered.find_last_not_of('-') - first + 1);
  if (lowered.empty()) lowered = "save";
  return fmt::format("{}-{}", lowered, created);
}

std::string save_folder_name(const fs::path& saves_dir, std::string_view name, std::uint64_t created) {
  const std::string base = save_folder_base(name, created);
  std::string candidate = base;
  for (std::uint64_t n = 1; path_exists(saves_dir / candidate); ++n) candidate = fmt::format("{}-{}", base, n);
  return candidate;
}

std::expected<SaveLock, SaveLock::Error> SaveLock::acquire(const fs::path& dir) {
  // Never through a link: a link planted as save.lock would have the open create or lock a
  // file outside the save folder.
  platform::UniqueFd fd(::open(core::SaveSlot(dir).lock().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(Error{Failure::Unavailable, common::os_error_message(errno)});
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) return std::unexpected(Error{Failure::HeldElsewhere, {}});
    return std::unexpected(Error{Failure::Unavailable, common::os_error_message(error)});
  }
  return SaveLock(std::move(fd));
}

std::string already_open_text(std::string_view name) {
  return fmt::format("\"{}\" is already open in another window.", name);
}

namespace {

// A folder name that is one component of `saves_dir`: not empty, no slash, not "." or "..".
bool single_component(std::string_view folder) {
  return !folder.empty() && folder != "." && folder != ".." && folder.find('/') == std::string_view::npos;
}

}  // namespace

std::expected<void, std::string> delete_save(const fs::path& saves_dir, std::string_view folder) {
  auto fail = [](std::string_view why) { return std::unexpected(fmt::format("Could not delete the save: {}", why)); };
  const fs::path dir = saves_dir / fs::path(std::string(folder));
  if (!single_component(folder) || !path_exists(core::SaveSlot(dir).record())) return fail("not a save directory");
  std::error_code ec;
  if (fs::is_symlink(dir, ec)) {
    if (!fs::remove(dir, ec)) return fail(ec.message());
    return {};
  }
  auto entry = read_save_toml(dir);
  auto lock = SaveLock::acquire(dir);
  if (!lock && lock.error().failure == SaveLock::Failure::HeldElsewhere)
    return std::unexpected(already_open_text(entry ? entry->meta.name : std::string(folder)));
  fs::remove_all(dir, ec);
  if (ec) return fail(ec.message());
  return {};
}

std::expected<void, std::string> rename_save(const fs::path& saves_dir, std::string_view folder,
                                             std::string_view new_name) {
  if (!single_component(folder)) return {};
  auto entry = read_save_toml(saves_dir / fs::path(std::string(folder)));
  if (!entry) return {};  // gone meanwhile: nothing to rename
  auto lock = SaveLock::acquire(entry->dir);
  if (!lock && lock.error().failure == SaveLock::Failure::HeldElsewhere)
    return std::unexpected(already_open_text(entry->meta.name));
  entry->meta.name = std::string(common::utf8::trim_white_space(new_name));
  if (auto written = write_save_toml(*entry); !written)
    return std::unexpected(fmt::format("Could not rename: {}", written.error()));
  return {};
}

}  // namespace desktop
