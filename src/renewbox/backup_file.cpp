#include "renewbox/backup_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <system_error>

#include "common/os_error.hpp"
#include "platform/unique_fd.hpp"
#include "platform/product_dirs.hpp"

namespace renewbox {
namespace {

int fsync_retrying(int fd) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r;
}

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::os_error_message(errno));
    }
    if (n == 0) return std::unexpected(std::string("the file accepted no more bytes"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::filesystem::path backups_folder() { return platform::product_dirs_resolve("renewbox").data / "backups"; }

std::string backup_file_name(std::int64_t unix_seconds, std::uint32_t counter) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds < 0 ? 0 : unix_seconds);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  std::string stem = fmt::format("flash-backup-{:04}{:02}{:02}-{:02}{:02}{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                                 utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (counter >= 2) stem = fmt::format("{}-{}", stem, counter);
  return stem + ".bin";
}

std::expected<std::filesystem::path, std::string> save_backup(const std::filesystem::path& folder,
                                                              std::span<const std::uint8_t> data,
                                                              std::int64_t unix_seconds) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());

  std::filesystem::path path;
  platform::UniqueFd file;
  // The first name, then "-2", "-3" and so on (the counter stops at its largest value).
  for (std::uint32_t counter = 1;; counter += counter < std::numeric_limits<std::uint32_t>::max() ? 1 : 0) {
    path = folder / backup_file_name(unix_seconds, counter);
    file = platform::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.valid()) break;
    if (errno != EEXIST) return std::unexpected(common::os_error_message(errno));
  }

  // From here on a failure removes the file: a name of the backup pattern always holds a
  // whole flash image (a full disk would otherwise leave the first part under a valid name).
  const auto failed = [&](std::string text) {
    (void)::unlink(path.c_str());
    return std::unexpected(std::move(text));
  };
  if (auto written = write_all(file.get(), data); !written) return failed(written.error());
  if (fsync_retrying(file.get()) != 0) return failed(common::os_error_message(errno));
  if (::close(file.release()) != 0 && errno != EINTR) return failed(common::os_error_message(errno));

  // The new name must survive a power loss as well as the bytes: flush the folder's entry.
  platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return failed(common::os_error_message(errno));
  if (fsync_retrying(dir.get()) != 0) return failed(common::os_error_message(errno));
  return path;
}

}  // namespace renewbox
