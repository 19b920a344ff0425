#pragma once
// The backup of a handheld's whole flash: a new file in the updater's backups folder, named
// after the UTC time of the save ("flash-backup-20260930-101500Z.bin"; "-2", "-3" and so on
// before ".bin" when that name exists), holding the raw flash with page 0 first.
//
// The flash is written whole to a temporary beside it and flushed to the storage device;
// only then does it take its name, by a rename that never replaces anything (an existing
// backup, a symbolic link), and the folder is flushed too, so the backup and its name are on
// disk before the first page of the handheld is written. No backup name ever holds a part:
// a failed save removes its file, and what a save killed mid-write left (its temporary) goes
// with the next save.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace renewbox {

// The data folder of "renewbox" joined with "backups".
std::filesystem::path backups_folder();

// "flash-backup-{:04}{:02}{:02}-{:02}{:02}{:02}Z.bin" for the seconds since the Unix epoch
// (a time before the epoch counts as the epoch); with counter n ≥ 2 "-n" is put before ".bin".
std::string backup_file_name(std::int64_t unix_seconds, std::uint32_t counter = 1);

// Creates the folder with its parents and saves `data` there. The error is the text of the
// failure (the system's description for a system error).
std::expected<std::filesystem::path, std::string> save_backup(const std::filesystem::path& folder,
                                                              std::span<const std::uint8_t> data,
                                                              std::int64_t unix_seconds);

}  // namespace renewbox
