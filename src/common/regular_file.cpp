#include "common/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace common {
namespace {

// The refusals carry the errno value a caller would have checked for before (EINVAL for "not
// a regular file", ELOOP for a link), so comparisons with std::errc keep working, and a text
// that says what was found instead of "Invalid argument".
class RefusalCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "regular file"; }
  std::string message(int value) const override {
    return value == ELOOP ? "a symbolic link, not a regular file" : "not a regular file";
  }
  std::error_condition default_error_condition(int value) const noexcept override {
    return std::generic_category().default_error_condition(value);
  }
};

const RefusalCategory& refusal_category() {
  static const RefusalCategory category;
  return category;
}

std::error_code system_error(int value = errno) { return {value, std::generic_category()}; }

// Why an open failed, given what stands at the path: the open's own errno unless the path
// holds a link (refused) or something that is not a regular file.
std::error_code explain_failed_open(int folder_fd, const char* path, int error, FinalLink links) {
  struct stat found {};
  if (::fstatat(folder_fd, path, &found, links == FinalLink::Refuse ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
    return system_error(error);
  }
  if (S_ISLNK(found.st_mode)) return a_symbolic_link();
  if (!S_ISREG(found.st_mode)) return not_a_regular_file();
  return system_error(error);
}

}  // namespace

std::error_code not_a_regular_file() { return {EINVAL, refusal_category()}; }
std::error_code a_symbolic_link() { return {ELOOP, refusal_category()}; }

std::expected<UniqueFd, std::error_code> open_regular_file_at(int folder_fd, const char* path, int flags, mode_t mode,
                                                              FinalLink links) {
  const bool truncate = (flags & O_TRUNC) != 0;
  const bool keep_nonblocking = (flags & O_NONBLOCK) != 0;
  // Non-blocking, so a FIFO cannot hold the open (a write-only open of one with no reader
  // fails with ENXIO instead); no controlling terminal from a terminal under the name.
  int open_flags = (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (links == FinalLink::Refuse) open_flags |= O_NOFOLLOW;
  UniqueFd fd(::openat(folder_fd, path, open_flags, mode));
  if (!fd) return std::unexpected(explain_failed_open(folder_fd, path, errno, links));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(system_error());
  if (!S_ISREG(opened.st_mode)) return std::unexpected(not_a_regular_file());
  if (!keep_nonblocking) {
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return std::unexpected(system_error());
  }
  // Only now is it known to be the regular file at the path, not what a link points to.
  if (truncate && ::ftruncate(fd.get(), 0) != 0) return std::unexpected(system_error());
  return fd;
}

std::expected<UniqueFd, std::error_code> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode,
                                                           FinalLink links) {
  return open_regular_file_at(AT_FDCWD, path.c_str(), flags, mode, links);
}

}  // namespace common
