#include "common/log_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "common/write_whole.hpp"

namespace common::log {
namespace {

int open_for_append(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `fd` is still the file at `path`.
bool still_named(int fd, const std::filesystem::path& path) {
  struct stat ours {};
  struct stat named {};
  return ::fstat(fd, &ours) == 0 && ::stat(path.c_str(), &named) == 0 && same_file(ours, named);
}

}  // namespace

std::expected<LogFile, int> LogFile::open(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return std::unexpected(error.value());
  }
  const int fd = open_for_append(path);
  if (fd < 0) return std::unexpected(errno);
  return LogFile(path, max_bytes, fd);
}

LogFile::LogFile(std::filesystem::path path, std::uintmax_t max_bytes, int fd)
    : path_(std::move(path)), max_bytes_(max_bytes), fd_(fd) {}

LogFile::LogFile(LogFile&& other) noexcept
    : path_(std::move(other.path_)), max_bytes_(other.max_bytes_), fd_(std::exchange(other.fd_, -1)) {}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path LogFile::previous_path() const { return path_.string() + ".1"; }

std::expected<void, int> LogFile::append(std::string_view line) {
  if (!still_named(fd_, path_)) follow_moved_file();
  struct stat now {};
  if (::fstat(fd_, &now) == 0 && S_ISREG(now.st_mode) && now.st_size > 0 &&
      static_cast<std::uintmax_t>(now.st_size) + line.size() > max_bytes_) {
    start_afresh();
  }
  if (const int error = common::write_whole(fd_, line); error != 0) return std::unexpected(error);
  return {};
}

// Moved aside or removed by another process (or by the user): the file at the path is the log
// now. Without one that can be opened the lines go on to the old file.
void LogFile::follow_moved_file() {
  if (const int fresh = open_for_append(path_); fresh >= 0) replace_descriptor(fresh);
}

void LogFile::start_afresh() {
  // Processes sharing the file take turns here (the lock is on the file being moved), and
  // one that finds it already moved follows instead of moving the new file too.
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
  if (!still_named(fd_, path_)) {
    (void)::flock(fd_, LOCK_UN);
    follow_moved_file();
    return;
  }
  if (::rename(path_.c_str(), previous_path().c_str()) == 0) {
    if (const int fresh = open_for_append(path_); fresh >= 0) {
      replace_descriptor(fresh);  // closing the moved file's descriptor ends the lock
      return;
    }
  }
  // The folder refuses the move or the new file: the bound holds by beginning this file
  // again, keeping nothing of it.
  (void)::ftruncate(fd_, 0);
  (void)::flock(fd_, LOCK_UN);
}

// fd_ keeps its number, so a reader of it never sees it closed.
void LogFile::replace_descriptor(int fresh) {
  if (::dup3(fresh, fd_, O_CLOEXEC) < 0) (void)::flock(fd_, LOCK_UN);
  ::close(fresh);
}

}  // namespace common::log
