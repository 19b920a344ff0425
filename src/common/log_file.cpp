#include "common/log_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/regular_file.hpp"
#include "common/write_whole.hpp"

namespace common::log {
namespace {

std::expected<UniqueFd, std::error_code> open_for_append(const std::filesystem::path& path) {
  return open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::expected<LogFile, std::error_code> LogFile::open(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return std::unexpected(error);
  }
  auto fd = open_for_append(path);
  if (!fd) return std::unexpected(fd.error());
  return LogFile(path, max_bytes, std::move(*fd));
}

LogFile::LogFile(std::filesystem::path path, std::uintmax_t max_bytes, UniqueFd fd)
    : path_(std::move(path)), max_bytes_(max_bytes), fd_(std::move(fd)) {}

std::filesystem::path LogFile::previous_path() const { return path_.string() + ".1"; }

std::expected<void, std::error_code> LogFile::append(std::string_view line, Record record) {
  if (!still_named()) {
    if (auto followed = follow_moved_file(); !followed) return followed;
  }
  // A file another process moved aside is followed, and the one followed into may be nearly
  // full already: it is measured again. A file this process began takes the line whatever
  // its length, and a few turns settle any race; the line is written after them regardless.
  for (int turn = 0; turn < 4 && would_pass_bound(line.size()); ++turn) {
    auto fresh = start_afresh();
    if (!fresh) return std::unexpected(fresh.error());
    if (*fresh == Afresh::Began) break;
  }
  if (const int error = common::write_whole(fd_.get(), line); error != 0) {
    return std::unexpected(std::error_code(error, std::generic_category()));
  }
  if (record == Record::Opening && opening_.size() + line.size() <= max_bytes_ / 4) opening_ += line;
  return {};
}

// Whether `bytes` more would take the file past the bound; an empty file takes any line.
bool LogFile::would_pass_bound(std::size_t bytes) const {
  struct stat now {};
  return ::fstat(fd_.get(), &now) == 0 && now.st_size > 0 &&
         static_cast<std::uintmax_t>(now.st_size) + bytes > max_bytes_;
}

// Whether the descriptor is still the file at the path itself (a link there is not).
bool LogFile::still_named() const {
  struct stat ours {};
  struct stat named {};
  return ::fstat(fd_.get(), &ours) == 0 && ::fstatat(AT_FDCWD, path_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(ours, named);
}

// Moved aside or removed by another process (or by the user): the file at the path is the log
// now. What stands there and is refused gets no lines.
std::expected<void, std::error_code> LogFile::follow_moved_file() {
  auto fresh = open_for_append(path_);
  if (!fresh) return std::unexpected(fresh.error());
  return take_over(std::move(*fresh));
}

std::expected<LogFile::Afresh, std::error_code> LogFile::start_afresh() {
  // Processes sharing the file take turns here (the lock is on the file being moved), and
  // one that finds it already moved follows instead of moving the new file too.
  while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  if (!still_named()) {
    (void)::flock(fd_.get(), LOCK_UN);
    if (auto followed = follow_moved_file(); !followed) return std::unexpected(followed.error());
    return Afresh::Followed;
  }
  if (::rename(path_.c_str(), previous_path().c_str()) == 0) {
    // Closing the moved file's descriptor ends the lock.
    if (auto followed = follow_moved_file(); !followed) {
      (void)::flock(fd_.get(), LOCK_UN);
      return std::unexpected(followed.error());
    }
    return Afresh::Began;
  }
  // The folder refuses the move: the bound holds by beginning this file again, keeping
  // nothing of it. The descriptor is the regular file opened at the path itself, never one
  // reached through a link.
  (void)::ftruncate(fd_.get(), 0);
  (void)::flock(fd_.get(), LOCK_UN);
  if (!opening_.empty()) (void)common::write_whole(fd_.get(), opening_);
  return Afresh::Began;
}

// fd_ keeps its number, so a reader of it never sees it closed; the new file begins with the
// session's opening lines. A file another process has nearly filled gets them only where they
// fit: it is moved aside at the next line, and the file begun then starts with them.
std::expected<void, std::error_code> LogFile::take_over(UniqueFd fresh) {
  if (::dup3(fresh.get(), fd_.get(), O_CLOEXEC) < 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  if (!opening_.empty() && !would_pass_bound(opening_.size())) (void)common::write_whole(fd_.get(), opening_);
  return {};
}

}  // namespace common::log
