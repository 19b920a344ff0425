#include "common/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <fmt/format.h>
#include <optional>
#include <random>
#include <utility>

#include "common/unique_fd.hpp"
#include "common/write_whole.hpp"

namespace common {
namespace {

constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kRandomDigits = 8;
constexpr int kNameAttempts = 64;

std::unexpected<FileError> fail(const std::filesystem::path& path, int err = errno) {
  return std::unexpected(FileError{std::error_code(err, std::generic_category()), path});
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
  return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

struct Temporary {
  std::string_view target_name;
  pid_t writer;
};

// The target and the writer's process id of a temporary name, when `name` is one:
// "." + target name + ".tmp-" + decimal pid + "-" + 8 lowercase hex digits.
std::optional<Temporary> parse_temporary(std::string_view name) {
  if (!name.starts_with('.')) return std::nullopt;
  name.remove_prefix(1);
  const auto mark = name.rfind(kTemporaryMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  const std::string_view target_name = name.substr(0, mark);
  name.remove_prefix(mark + kTemporaryMark.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || name.size() - dash - 1 != kRandomDigits) return std::nullopt;
  long pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
  for (const char c : name.substr(dash + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return Temporary{target_name, static_cast<pid_t>(pid)};
}

// The writer's process id in a temporary name of `target_name`, when `name` is one.
std::optional<pid_t> temporary_owner(std::string_view name, std::string_view target_name) {
  const auto temporary = parse_temporary(name);
  if (!temporary || target_name.empty() || temporary->target_name != target_name) return std::nullopt;
  return temporary->writer;
}

// A writer whose process still exists may be mid-write; only a gone writer's file is left over.
// (A reused process id keeps a leftover until a later write: harmless.)
bool writer_is_gone(pid_t pid) { return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

void remove_abandoned_temporaries(const std::filesystem::path& folder,
                                  const std::function<bool(std::string_view target_name)>& of_target) {
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return;
  DIR* dir = ::fdopendir(folder_fd);
  if (dir == nullptr) {
    ::close(folder_fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const auto temporary = parse_temporary(entry->d_name);
    if (!temporary || !of_target(temporary->target_name) || !writer_is_gone(temporary->writer)) continue;
    struct stat info {};
    if (::fstatat(folder_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
        (info.st_uid == ::getuid() || info.st_uid == ::geteuid())) {
      (void)::unlinkat(folder_fd, entry->d_name, 0);
    }
  }
  ::closedir(dir);
}

namespace {

// Creates a temporary beside the target under a name no other writer holds.
std::expected<std::pair<std::filesystem::path, int>, FileError> create_temporary(const std::filesystem::path& folder,
                                                                                 const std::string& target_name) {
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    const auto temp = folder / fmt::format(".{}{}{}-{:08x}", target_name, kTemporaryMark, ::getpid(),
                                           static_cast<std::uint32_t>(random()));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return std::pair{temp, fd};
    if (errno != EEXIST || attempt + 1 == kNameAttempts) return fail(temp);
  }
}

// Flushes the folder's entry list so a completed rename survives a crash: 0 or the error.
int flush_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

// Writes all of `bytes`, then flushes them to the device: 0 or the error.
int write_and_sync(int fd, std::span<const std::uint8_t> bytes) {
  if (const int error = write_whole(fd, bytes.data(), bytes.size()); error != 0) return error;
  return ::fsync(fd) == 0 ? 0 : errno;
}

// Renames without replacing whatever holds `to` (EEXIST then). A file system that does not
// know the flag gets a hard link and the unlink of `from`, which never replaces either.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  (void)::unlink(from.c_str());
  return 0;
}

}  // namespace

std::string FileError::text() const { return fmt::format("{}: {}", path.string(), code.message()); }

bool is_atomic_temporary_of(std::string_view name, std::string_view target_name) {
  return temporary_owner(name, target_name).has_value();
}

std::expected<void, FileError> write_file_atomic(const std::filesystem::path& target,
                                                 std::span<const std::uint8_t> bytes) {
  const auto folder = folder_of(target);
  const std::string target_name = target.filename().string();
  remove_abandoned_temporaries(folder, [&](std::string_view name) { return name == target_name; });
  auto created = create_temporary(folder, target_name);
  if (!created) return std::unexpected(created.error());
  const std::filesystem::path temp = std::move(created->first);
  UniqueFd fd(created->second);
  const auto discard = [&](const std::filesystem::path& failed, int err) {
    ::unlink(temp.c_str());
    return fail(failed, err);
  };
  if (const int error = write_and_sync(fd.get(), bytes); error != 0) return discard(temp, error);
  if (::close(fd.release()) != 0) return discard(temp, errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return discard(target, errno);
  // Best effort: the new content is in place whatever this reports, and some file systems
  // cannot flush a folder.
  (void)flush_folder(folder);
  return {};
}

std::expected<std::filesystem::path, FileError> write_new_file(const std::filesystem::path& folder,
                                                               std::span<const std::uint8_t> bytes,
                                                               const std::function<std::string(std::uint32_t)>& name) {
  auto created = create_temporary(folder, name(1));
  if (!created) return std::unexpected(created.error());
  const std::filesystem::path temp = std::move(created->first);
  UniqueFd fd(created->second);
  if (const int error = write_and_sync(fd.get(), bytes); error != 0) {
    ::unlink(temp.c_str());
    return fail(temp, error);
  }
  if (::close(fd.release()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return fail(temp, error);
  }
  for (std::uint32_t n = 1;; ++n) {
    const std::filesystem::path target = folder / name(n);
    const int error = rename_no_replace(temp, target);
    if (error == EEXIST && n < std::numeric_limits<std::uint32_t>::max()) continue;
    if (error != 0) {
      ::unlink(temp.c_str());
      return fail(target, error);
    }
    // The name must be on the device as well as the bytes before the file counts as written.
    if (const int flushed = flush_folder(folder); flushed != 0) {
      ::unlink(target.c_str());
      return fail(folder, flushed);
    }
    return target;
  }
}

std::expected<std::filesystem::path, FileError> rename_to_new_name(
    const std::filesystem::path& from, const std::function<std::string(std::uint32_t)>& name) {
  const auto folder = folder_of(from);
  for (std::uint32_t n = 1;; ++n) {
    const std::filesystem::path target = folder / name(n);
    const int error = rename_no_replace(from, target);
    if (error == EEXIST && n < std::numeric_limits<std::uint32_t>::max()) continue;
    if (error != 0) return fail(error == ENOENT ? from : target, error);
    (void)flush_folder(folder);
    return target;
  }
}

std::expected<void, FileError> write_file_atomic(const std::filesystem::path& target, std::string_view text) {
  return write_file_atomic(
      target, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<std::string, FileError> read_file_capped(const std::filesystem::path& path, std::size_t max_bytes,
                                                       FinalLink links) {
  return read_file_capped_at(AT_FDCWD, path.c_str(), max_bytes, links);
}

std::expected<std::string, FileError> read_file_capped_at(int folder_fd, const char* path, std::size_t max_bytes,
                                                          FinalLink links) {
  auto opened = open_regular_file_at(folder_fd, path, O_RDONLY, 0, links);
  if (!opened) return std::unexpected(FileError{opened.error(), path});
  UniqueFd fd = std::move(*opened);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(path);
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return fail(path, EFBIG);
  const auto size = static_cast<std::size_t>(info.st_size);
  std::string content;
  content.reserve(size);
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
    // A read that stopped short of the buffer at the size fstat gave has reached the end: no
    // read to see it. A size of 0 (files the kernel makes up) or a full buffer reads on.
    if (size != 0 && content.size() == size && static_cast<std::size_t>(n) < sizeof buffer) break;
  }
  return content;
}

}  // namespace common
