#pragma once
// Opening a file as a regular file and nothing else. What a program's own folders hold may
// have been replaced by anything a user or another program can make there: a FIFO, whose
// open waits for a writer without end; a symbolic link, through which a write or a
// truncation reaches a file of the user's elsewhere; a folder or a device. These opens never
// wait, never follow a link in the last part of the path (unless asked to, for a file the
// user chose), and give back only the descriptor of a regular file.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <system_error>

#include "common/unique_fd.hpp"

namespace common {

// Whether a symbolic link in the last part of the path is followed.
enum class FinalLink { Follow, Refuse };

// The refusal of a path that is not a regular file (a FIFO, a folder, a device): its message
// is "not a regular file", and it compares equal to std::errc::invalid_argument.
std::error_code not_a_regular_file();
// The refusal of a path whose last part is a symbolic link (FinalLink::Refuse): its message is
// "a symbolic link, not a regular file", and it compares equal to
// std::errc::too_many_symbolic_link_levels.
std::error_code a_symbolic_link();

// Opens `path` (relative ones from the open folder `folder_fd`, as openat does) when it is a
// regular file. `flags`: O_RDONLY, O_WRONLY or O_RDWR with any of O_CREAT, O_EXCL, O_APPEND
// and O_TRUNC; `mode` as open takes it for a file it creates. The open never waits (a FIFO
// with no writer or reader is refused at once) and the descriptor is close-on-exec; once it
// is known to be a regular file it is made blocking again, and only then is it emptied for
// O_TRUNC. The error is the refusal above or the system's.
std::expected<UniqueFd, std::error_code> open_regular_file_at(int folder_fd, const char* path, int flags,
                                                              mode_t mode = 0666,
                                                              FinalLink links = FinalLink::Refuse);
std::expected<UniqueFd, std::error_code> open_regular_file(const std::filesystem::path& path, int flags,
                                                           mode_t mode = 0666, FinalLink links = FinalLink::Refuse);

}  // namespace common
