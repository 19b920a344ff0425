#pragma once
// The user's saves on disk: one folder per save inside the saves folder, its files named by
// core::SaveSlot (record, lock, images, snapshot, thumbnail). Every file is replaced whole
// through common::write_file_atomic. Folder names are bytes (std::filesystem::path)
// throughout; text forms are for display only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/save_slot.hpp"
#include "desktop/save_record.hpp"
#include "platform/gui/png.hpp"
#include "platform/unique_fd.hpp"

namespace desktop {

struct SaveEntry {
  std::string folder;  // the folder's own name, invalid UTF-8 replaced (display only)
  std::filesystem::path dir;
  SaveMeta meta;
  bool has_snapshot = false;
  // Set when the folder's save.toml exists but is no readable record: why, for the library to
  // show. Such a save is listed with default `meta` and is never opened or written; its files
  // stay as they are.
  std::optional<std::string> damage;

  core::SaveSlot slot() const { return core::SaveSlot(dir); }
};

// The error is the operating system's text; a damaged entry is refused.
std::expected<void, std::string> write_save_toml(const SaveEntry& entry);
// One save folder: nothing when it holds no save.toml (it is no save); an entry with `damage`
// set when its save.toml cannot be read as a record; else the save.
std::optional<SaveEntry> read_save_folder(const std::filesystem::path& dir);
// The same, with a damaged save counting as none.
std::optional<SaveEntry> read_save_toml(const std::filesystem::path& dir);
// Every save folder, damaged ones included, newest last-played first, then newest created;
// never fails.
std::vector<SaveEntry> list_saves(const std::filesystem::path& saves_dir);

// The save's thumbnail as 8-bit RGBA, or nothing when it has no usable one: no thumb.png, not
// a regular file (a FIFO or device is never waited on), over 4 MiB, not a PNG, or declaring
// more than 1024 x 1024 pixels (the emulator writes 98 x 67).
std::optional<platform::gui::Image> read_thumbnail(const SaveEntry& entry);

// The folder name rule without the taken-name counter: letters and numbers of any script
// kept, everything else a hyphen, lower-cased, hyphens trimmed, "save" when empty, then
// "-<created>".
std::string save_folder_base(std::string_view name, std::uint64_t created);
// The first candidate (base, base-1, base-2, ...) that nothing in `saves_dir` uses yet.
std::string save_folder_name(const std::filesystem::path& saves_dir, std::string_view name, std::uint64_t created);

// The exclusive advisory lock on a save's save.lock (opened close-on-exec, never through a
// symbolic link: a link is Unavailable), held while the object lives.
class SaveLock {
 public:
  enum class Failure { HeldElsewhere, Unavailable };
  struct Error {
    Failure failure;
    std::string text;  // the operating system's text for Unavailable
  };
  static std::expected<SaveLock, Error> acquire(const std::filesystem::path& dir);
  int fd() const { return fd_.get(); }

 private:
  explicit SaveLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;
};

// "\"{}\" is already open in another window." with the save's name.
std::string already_open_text(std::string_view name);

// Deleting and renaming a save refuse one that a window holds open; the error is the whole
// line to show ("Could not delete the save: {}", "Could not rename: {}" or the already-open text).
std::expected<void, std::string> delete_save(const std::filesystem::path& saves_dir, std::string_view folder);
std::expected<void, std::string> rename_save(const std::filesystem::path& saves_dir, std::string_view folder,
                                             std::string_view new_name);

}  // namespace desktop
