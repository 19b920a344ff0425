#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <random>
#include <utility>

namespace common {
namespace {

std::unexpected<FileError> fail(const std::filesystem::path& path, int err = errno) {
  return std::unexpected(FileError{std::error_code(err, std::generic_category()), path});
}

// Closes the descriptor when the scope ends.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

std::string FileError::text() const { return fmt::format("{}: {}", path.string(), code.message()); }

std::expected<void, FileError> write_file_atomic(const std::filesystem::path& target,
                                                 std::span<const std::uint8_t> bytes) {
  std::random_device random;
  const auto temp = target.parent_path() /
                    fmt::format(".{}.tmp{:08x}", target.filename().string(), static_cast<unsigned>(random()));
  FdGuard fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail(temp);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::unlink(temp.c_str());
      return fail(temp, err);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(temp, err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(target, err);
  }
  return {};
}

std::expected<void, FileError> write_file_atomic(const std::filesystem::path& target, std::string_view text) {
  return write_file_atomic(
      target, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<std::string, FileError> read_file_capped(const std::filesystem::path& path, std::size_t max_bytes) {
  FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(path);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(path);
  if (!S_ISREG(info.st_mode)) return fail(path, EINVAL);
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return fail(path, EFBIG);
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path);
    }
    if (n == 0) break;
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) return fail(path, EFBIG);
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace common
