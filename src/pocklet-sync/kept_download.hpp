#pragma once
// A downloaded character on its way to the handheld. The server has handed the character
// back, so this is the only copy of the game's result: it is kept in the state folder of
// "sync" before the first page of it is written, and removed once the handheld has
// confirmed the whole write. A run that ends before then, however it ends (a failed write,
// Quit, a crash, a kill), leaves it for a later run to write.
//
// Each handheld has a file of its own, named after the handheld's unit
// (DeviceBackend::unit: the emulator's save, a USB handheld's serial number), and the file
// records that unit: a download is only ever written to the handheld it came from, and one
// handheld's kept download never replaces another's.
//
// The file holds the record the run uploaded beside the one it downloaded, so the next run
// can tell whether the handheld still holds the uploaded character (or that character with
// part of the download already written into it). Only then is the download written; a
// character that changed on the handheld since the upload is never overwritten.
//
// File: the 8 bytes "PKLKEPT2", the unit's length (16-bit little-endian) and its bytes, the
// uploaded record, the downloaded record (4904 bytes each).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pocklet-flash/character.hpp"

namespace pocklet_sync::kept_download {

inline constexpr std::string_view kFileStem = "unsaved-download";

struct KeptDownload {
  std::string unit{};  // the handheld it is for
  pocklet_flash::CharacterRecord uploaded{};
  pocklet_flash::CharacterRecord downloaded{};
  bool operator==(const KeptDownload&) const = default;
};

// Where earlier versions kept their one download: "unsaved-download.bin", naming no handheld.
std::filesystem::path unnamed_file_path();

// The state folder of "sync" joined with the file name for the handheld `unit`:
// "unsaved-download-" and 16 hexadecimal digits of the unit's SHA-256, then ".bin".
std::filesystem::path file_path(std::string_view unit);

// Replaces the file whole (the state folder is made when missing). The error names the path.
std::expected<void, std::string> save(const std::filesystem::path& file, const KeptDownload& kept);

// The kept download, nullopt when there is no file, or why the file cannot be used: "not a
// regular file" (a folder, a FIFO, a device, a symbolic link: none is followed or waited
// on), "not a kept download", or "cannot be read: " and the system's reason.
std::expected<std::optional<KeptDownload>, std::string> load(const std::filesystem::path& file);

// Removes the file; a missing one is no failure.
std::expected<void, std::string> forget(const std::filesystem::path& file);

// Renames a kept download that will never be written out of the way, beside itself: the
// first of "<name>.refused.bin", "<name>.refused-2.bin", ... that nothing holds (nothing is
// ever replaced). Whatever the name holds (a file, a link, a folder) is moved as it is.
// Returns the new path, or why it could not be moved.
std::expected<std::filesystem::path, std::string> set_aside(const std::filesystem::path& file);

// True when every byte of the handheld's record `now` is the uploaded byte or the downloaded
// one: nothing but an interrupted write-back of this download has changed the character since
// the upload. A record that differs anywhere else (played on, another character) is false.
bool handheld_holds_upload(const pocklet_flash::CharacterRecord& now, const KeptDownload& kept);

}  // namespace pocklet_sync::kept_download
