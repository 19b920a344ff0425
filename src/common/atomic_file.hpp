#pragma once
// Replaces a file whole: the bytes go to a temporary file beside the target, are flushed
// to disk, and the temporary is renamed over the target; then the folder is flushed so the
// rename itself survives a power cut. Readers see the old or the new content, never a mix,
// and a failure leaves the old file untouched.
//
// Each write uses its own temporary name, ".<target name>.tmp-<pid>-<8 hex digits>", so two
// writers of one target (threads or processes) never share a temporary. A writer killed
// mid-write leaves its temporary behind; the next write of the same target removes such
// leftovers of writers that are no longer running (only names of that pattern, only this
// user's regular files, never the target).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "common/regular_file.hpp"

namespace common {

// Errors carry the errno-style code and the path that failed.
struct FileError {
  std::error_code code;
  std::filesystem::path path;
  std::string text() const;
};

std::expected<void, FileError> write_file_atomic(const std::filesystem::path& target,
                                                 std::span<const std::uint8_t> bytes);
std::expected<void, FileError> write_file_atomic(const std::filesystem::path& target, std::string_view text);

// Writes `bytes` to a new file of `folder`, named by the first of name(1), name(2), ... that
// nothing in the folder holds yet. The bytes go to a temporary (named as write_file_atomic
// names one for name(1)) and are flushed; only then does the file take its name, by a rename
// that never replaces anything (a file, a folder, a symbolic link), and the folder is
// flushed. A writer killed before the rename leaves only its temporary, never a part under a
// real name; a failure removes the file again. Returns the path the file took.
std::expected<std::filesystem::path, FileError> write_new_file(const std::filesystem::path& folder,
                                                               std::span<const std::uint8_t> bytes,
                                                               const std::function<std::string(std::uint32_t)>& name);

// Renames `from` (whatever it is: a file, a symbolic link, a folder; nothing is followed) to
// the first of name(1), name(2), ... that nothing in its folder holds yet, never replacing
// anything, and flushes the folder. Returns the path it took.
std::expected<std::filesystem::path, FileError> rename_to_new_name(
    const std::filesystem::path& from, const std::function<std::string(std::uint32_t)>& name);

// True when `name` is a temporary name that write_file_atomic gives for a target named
// `target_name`.
bool is_atomic_temporary_of(std::string_view name, std::string_view target_name);

// Removes from `folder` the temporaries of killed writers whose target name `of_target`
// accepts (only names of the pattern above, only this user's regular files, only when the
// writer's process is gone). write_file_atomic does this for its own target; a folder where each
// process writes a target of its own (one file per process id) needs it for all of them.
void remove_abandoned_temporaries(const std::filesystem::path& folder,
                                  const std::function<bool(std::string_view target_name)>& of_target);

// Reads a whole regular file, refusing one larger than `max_bytes` (EFBIG) before reading it.
// Anything that is not a regular file (a folder, a FIFO, a device) is refused with
// not_a_regular_file() (regular_file.hpp) without blocking: the open never waits for a
// writer. With FinalLink::Refuse a symbolic link is refused too (a_symbolic_link()).
std::expected<std::string, FileError> read_file_capped(const std::filesystem::path& path, std::size_t max_bytes,
                                                       FinalLink links = FinalLink::Follow);
// The same with a relative `path` taken from the open folder `folder_fd` (as openat does), for
// a reader of many files in one folder; the path is a C string so that such a reader builds
// none per file.
std::expected<std::string, FileError> read_file_capped_at(int folder_fd, const char* path, std::size_t max_bytes,
                                                          FinalLink links = FinalLink::Follow);

}  // namespace common
