/*
 * Turns a manifest path into an open descriptor without following a link, with one openat2 call
 * where the kernel allows it and otherwise by walking folder by folder with O_NOFOLLOW. The other
 * lookups build on that open: each further step starts from the descriptor the step before it
 * returned, so a folder renamed or swapped meanwhile cannot redirect a path already half resolved.
 * The one piece of shared state is a flag that turns openat2 off for the rest of the process.
 * Errno values are wrapped in the generic category, which lets callers compare them with
 * std::errc.
 */
#include "update-client/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "update-client/path_segments.hpp"

namespace update_client {

namespace {

using platform::UniqueFd;

std::error_code errno_code(int errnum) { return std::error_code(errnum, std::generic_category()); }

// The segments are views, so the text behind `path` has to stay alive while they are used.
std::expected<std::vector<std::string_view>, std::error_code> segments_of(std::string_view path) {
  std::vector<std::string_view> segments = path_segments(path);
  for (std::string_view segment : segments) {
    // Only a segment that is exactly ".." is refused; "..a" is an ordinary name. The walk needs
    // this, since O_NOFOLLOW does not stop openat from climbing to a parent.
    if (segment == "..") return std::unexpected(errno_code(EINVAL));
  }
  return segments;
}

// {"a", "b"} gives "a/b"; no segments give an empty string, which the open functions take as the
// base folder itself.
std::string joined(std::span<const std::string_view> segments) {
  std::string path;
  for (std::string_view segment : segments) {
    if (!path.empty()) path += '/';
    path += segment;
  }
  return path;
}

// Set once the kernel has said it has no openat2 (before Linux 5.6).
std::atomic<bool> openat2_missing{false};

// A descriptor, or -1 with errno.
int openat2_beneath(int base, const char* path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;  // openat2 refuses a mode it would not use
  // RESOLVE_BENEATH fails a lookup that would leave `base`, an absolute path included;
  // RESOLVE_NO_SYMLINKS turns a link in any component into ELOOP.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // `attempt` counts every retry, but bounds only EAGAIN: with nothing but EAGAIN, the 17th call
  // is the last and its errno reaches the caller. EINTR is retried without limit.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, base, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename elsewhere in the tree raced the lookup, which may simply be tried again.
    if (errno == EINTR || (errno == EAGAIN && attempt < 16)) continue;
    return -1;
  }
}

// An O_NOFOLLOW open answers a link in the way with ENOTDIR when it asked for a folder; the
// caller learns ELOOP, what stood there.
std::error_code refusal(int at, const std::string& name, int error) {
  // The errno comes in as a value because the fstatat below may overwrite the global one. A plain
  // file where a folder was wanted keeps its ENOTDIR.
  struct stat st {};
  if (error == ENOTDIR && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    error = ELOOP;
  }
  return errno_code(error);
}

}  // namespace

namespace detail {

// For "a/b/c" this opens a below `base`, b below a, and then c below b; only c gets the caller's
// flags and mode.
std::expected<UniqueFd, std::error_code> open_beneath_by_walk(int base, std::string_view relative, int flags,
                                                              mode_t mode) {
  auto segments = segments_of(relative);
  if (!segments) return std::unexpected(segments.error());
  // Reopening "." gives the caller a descriptor of its own, so `base` stays with its owner.
  if (segments->empty()) {
    UniqueFd fd(::openat(base, ".", flags | O_CLOEXEC, mode));
    if (!fd) return std::unexpected(errno_code(errno));
    return fd;
  }
  UniqueFd held;
  int at = base;
  for (std::size_t i = 0; i + 1 < segments->size(); ++i) {
    const std::string name((*segments)[i]);
    UniqueFd next(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(refusal(at, name, errno));
    // The previous folder is released only here, after the next one is open, because `at` refers
    // to it until then. `base` never enters `held` and so is not closed.
    held = std::move(next);
    at = held.get();
  }
  const std::string last(segments->back());
  UniqueFd fd(::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(refusal(at, last, errno));
  // O_PATH | O_NOFOLLOW opens a link itself; only a caller that asked for that gets one.
  struct stat st {};
  // Without O_PATH the O_NOFOLLOW open has already failed on a link, so only this combination
  // needs a look afterwards to give the same answer as openat2.
  if ((flags & O_PATH) != 0 && (flags & O_NOFOLLOW) == 0 && ::fstat(fd.get(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(errno_code(ELOOP));
  }
  return fd;
}

}  // namespace detail

// ENOSYS switches all later calls to the walk, while EPERM does so for this call alone and the
// next one tries openat2 again. Relaxed ordering is enough: the flag guards no other data, and a
// thread that misses it only makes one more failing call.
std::expected<UniqueFd, std::error_code> open_beneath(int base, std::string_view relative, int flags, mode_t mode) {
  if (!openat2_missing.load(std::memory_order_relaxed)) {
    auto segments = segments_of(relative);
    if (!segments) return std::unexpected(segments.error());
    // An empty path would fail with ENOENT, so the base folder is asked for as ".".
    const std::string path = segments->empty() ? std::string(".") : joined(*segments);
    const int fd = openat2_beneath(base, path.c_str(), flags, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == ENOSYS) {
      openat2_missing.store(true, std::memory_order_relaxed);
    } else if (errno != EPERM) {
      // EPERM may be a system-call filter refusing openat2 itself; the walk then answers.
      return std::unexpected(errno_code(errno));
    }
  }
  return detail::open_beneath_by_walk(base, relative, flags, mode);
}

// The whole path is tried first, so a folder that exists costs one open; the loop runs only when
// something is missing and `create` is set.
std::expected<UniqueFd, std::error_code> open_folder_beneath(int base, std::string_view relative, bool create) {
  auto opened = open_beneath(base, relative, O_PATH | O_DIRECTORY);
  if (opened || !create || opened.error() != std::errc::no_such_file_or_directory) return opened;
  // Made one folder at a time, each below the one before it.
  auto segments = segments_of(relative);
  if (!segments) return std::unexpected(segments.error());
  UniqueFd held;
  int at = base;
  for (std::string_view segment : *segments) {
    const std::string name(segment);
    auto next = open_beneath(at, name, O_PATH | O_DIRECTORY);
    if (!next && next.error() == std::errc::no_such_file_or_directory) {
      // EEXIST means someone else made the name in between. The open that follows decides whether
      // it will do: a folder is used, a link or a file is an error.
      if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno_code(errno));
      next = open_beneath(at, name, O_PATH | O_DIRECTORY);
    }
    if (!next) return next;
    held = std::move(*next);
    at = held.get();
  }
  return held;
}

// "bin/app" gives the folder bin and the name "app"; "app" alone gives the root itself. The last
// segment is not looked up, so it may be missing, a link or a folder, and the caller has to check.
std::expected<TreePlace, std::error_code> tree_place(int root, std::string_view manifest_path, bool create) {
  auto segments = segments_of(manifest_path);
  if (!segments) return std::unexpected(segments.error());
  if (segments->empty()) return std::unexpected(errno_code(EINVAL));
  const std::string folder = joined(std::span(*segments).first(segments->size() - 1));
  auto opened = open_folder_beneath(root, folder, create);
  if (!opened) return std::unexpected(opened.error());
  return TreePlace{std::move(*opened), std::string(segments->back())};
}

// No value means either that no link was found or that the search could not go on, so callers need
// a fallback.
std::optional<std::string> first_symlink_on_the_way(int root, std::string_view manifest_path) {
  auto segments = segments_of(manifest_path);
  if (!segments) return std::nullopt;
  UniqueFd held;
  int at = root;
  for (std::size_t i = 0; i + 1 < segments->size(); ++i) {
    const std::string name((*segments)[i]);
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    // With "a/b/c" where b is a link, i is 1 and the first two segments give "a/b".
    if (S_ISLNK(st.st_mode)) return joined(std::span(*segments).first(i + 1));
    auto next = open_beneath(at, name, O_PATH | O_DIRECTORY);
    if (!next) return std::nullopt;
    held = std::move(*next);
    at = held.get();
  }
  return std::nullopt;
}

// The search runs after the failure, and the tree may have changed since or the link may be the
// last segment; the message then names the whole path.
std::string lookup_failure_text(int root, std::string_view manifest_path, std::error_code ec) {
  if (ec != std::errc::too_many_symbolic_link_levels) return ec.message();
  auto link = first_symlink_on_the_way(root, manifest_path);
  return fmt::format("the folder {} on its way is a symlink", link.value_or(std::string(manifest_path)));
}

// An O_PATH descriptor cannot be read, so the folder is reopened through it. The new descriptor
// also has its own position, so each listing starts at the beginning.
std::expected<std::vector<FolderItem>, std::error_code> list_folder(int folder) {
  // The listing gets a descriptor of its own, which it closes.
  const int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return std::unexpected(errno_code(errno));
  // On success the DIR owns the descriptor and closedir closes it. On failure it is still ours,
  // and a null pointer runs no deleter.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(own), &::closedir);
  if (!dir) {
    const int error = errno;
    ::close(own);
    return std::unexpected(errno_code(error));
  }
  std::vector<FolderItem> items;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart. After an error the items read so far are dropped.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(errno_code(errno));
      return items;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    FolderItem item{std::string(name), entry->d_type == DT_DIR, entry->d_type == DT_LNK};
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(folder, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      item.folder = S_ISDIR(st.st_mode);
      item.link = S_ISLNK(st.st_mode);
    }
    items.push_back(std::move(item));
  }
}

std::expected<UniqueFd, std::error_code> open_tree_root(const std::filesystem::path& root, bool create) {
  const std::filesystem::path where = root.empty() ? std::filesystem::path(".") : root;
  UniqueFd fd(::open(where.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd && errno == ENOENT && create) {
    std::error_code ec;
    std::filesystem::create_directories(where, ec);
    if (ec) return std::unexpected(ec);
    fd.reset(::open(where.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  // errno here is from whichever open ran last: the first one, or the second after the folders
  // were made.
  if (!fd) return std::unexpected(errno_code(errno));
  return fd;
}

}  // namespace update_client
