#pragma once
// A downloaded character whose write-back did not finish. The server has handed the
// character back, so this is the only copy of the game's result: it is kept in the state
// folder of "sync" until a later run writes it to the handheld.
//
// The file holds the record the run uploaded beside the one it downloaded, so the next run
// can tell whether the handheld still holds the uploaded character (or that character with
// part of the download already written into it). Only then is the download written; a
// character that changed on the handheld since the upload is never overwritten.
//
// File: the 8 bytes "PKLKEPT1", the uploaded record, the downloaded record (9816 bytes).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pocklet-flash/character.hpp"

namespace pocklet_sync::kept_download {

inline constexpr std::string_view kFileName = "unsaved-download.bin";

struct KeptDownload {
  pocklet_flash::CharacterRecord uploaded{};
  pocklet_flash::CharacterRecord downloaded{};
  bool operator==(const KeptDownload&) const = default;
};

// The state folder of "sync" joined with kFileName.
std::filesystem::path file_path();

// Replaces the file whole (the state folder is made when missing). The error names the path.
std::expected<void, std::string> save(const std::filesystem::path& file, const KeptDownload& kept);

// The kept download, nullopt when there is no file, or why the file cannot be used (it cannot
// be read, or it is not a kept download).
std::expected<std::optional<KeptDownload>, std::string> load(const std::filesystem::path& file);

// Removes the file; a missing one is no failure.
std::expected<void, std::string> forget(const std::filesystem::path& file);

// True when every byte of the handheld's record `now` is the uploaded byte or the downloaded
// one: nothing but an interrupted write-back of this download has changed the character since
// the upload. A record that differs anywhere else (played on, another character) is false.
bool handheld_holds_upload(const pocklet_flash::CharacterRecord& now, const KeptDownload& kept);

}  // namespace pocklet_sync::kept_download
