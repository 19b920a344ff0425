#include "desktop/save_slots.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/regular_file.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"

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

// One save folder, reached as `relative` from the open folder `from` (AT_FDCWD: the working
// folder), `name` its own name; the entry's `dir` is left to the caller. `scratch` holds the
// file paths, kept by a caller of many folders so they cost no allocation each.
std::optional<SaveEntry> read_save(int from, std::string_view relative, std::string_view name, std::string& scratch) {
  scratch.assign(relative).append("/").append(core::SaveSlot::kRecordFile);
  // The record is opened at once: only when that fails is it asked whether anything stands
  // there (a dangling link is a damaged save; no record at all, no save).
  auto text = common::read_file_capped_at(from, scratch.c_str(), kMaxSaveTomlBytes);
  struct stat st{};
  if (!text && ::fstatat(from, scratch.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  SaveEntry entry;
  entry.folder = common::utf8::to_text_lossy(name);
  std::expected<SaveMeta, std::string> meta =
      text ? parse_save_record(*text) : std::unexpected(read_failure_text(text.error()));
  if (!meta) {
    entry.damage = std::move(meta.error());
    return entry;
  }
  entry.meta = std::move(*meta);
  scratch.resize(relative.size() + 1);
  scratch.append(core::SaveSlot::kSnapshotFile);
  entry.has_snapshot = ::fstatat(from, scratch.c_str(), &st, 0) == 0;
  return entry;
}

// Closes a folder read by readdir.
struct CloseFolder {
  void operator()(DIR* folder) const { ::closedir(folder); }
};

}  // namespace

std::optional<SaveEntry> read_save_folder(const fs::path& dir) {
  fs::path name = dir.filename();
  if (name.empty()) name = dir.parent_path().filename();  // "saves/x/" names x
  if (name.empty()) return std::nullopt;
  std::string scratch;
  auto entry = read_save(AT_FDCWD, dir.native(), name.native(), scratch);
  if (entry) entry->dir = dir;
  return entry;
}

std::optional<SaveEntry> read_save_toml(const fs::path& dir) {
  auto entry = read_save_folder(dir);
  if (!entry || entry->damage) return std::nullopt;
  return entry;
}

std::vector<SaveEntry> list_saves(const fs::path& saves_dir) {
  std::vector<SaveEntry> saves;
  // The folder is read by readdir on the descriptor each save's files are reached from.
  platform::UniqueFd fd(::open(saves_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return saves;
  const std::unique_ptr<DIR, CloseFolder> folder(::fdopendir(fd.get()));
  if (!folder) return saves;
  const int from = fd.release();  // closedir closes it
  std::string scratch;
  while (const dirent* found = ::readdir(folder.get())) {
    const std::string_view name = found->d_name;
    if (name == "." || name == "..") continue;
    // Only a folder or a link to one can hold a save.toml; where the file system tells the
    // type, anything else is passed over unopened.
    if (found->d_type != DT_DIR && found->d_type != DT_LNK && found->d_type != DT_UNKNOWN) continue;
    if (auto entry = read_save(from, name, name, scratch)) {
      entry->dir = saves_dir / name;
      saves.push_back(std::move(*entry));
    }
  }
  // The order is found on the two times alone and each entry moved once into its place.
  struct Key {
    std::uint64_t last_played, created;
    std::size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(saves.size());
  for (std::size_t i = 0; i < saves.size(); ++i) keys.push_back({saves[i].meta.last_played_unix, saves[i].meta.created_unix, i});
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.last_played != b.last_played) return a.last_played > b.last_played;
    if (a.created != b.created) return a.created > b.created;
    return a.index < b.index;  // ties keep the folder order
  });
  std::vector<SaveEntry> sorted;
  sorted.reserve(saves.size());
  for (const Key& key : keys) sorted.push_back(std::move(saves[key.index]));
  return sorted;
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
  // A regular file only: a link planted as save.lock would have the open create or lock a
  // file outside the save folder, and a FIFO would hold the window.
  auto opened = common::open_regular_file(core::SaveSlot(dir).lock(), O_RDWR | O_CREAT, 0666);
  if (!opened) return std::unexpected(Error{Failure::Unavailable, opened.error().message()});
  platform::UniqueFd fd = std::move(*opened);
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
