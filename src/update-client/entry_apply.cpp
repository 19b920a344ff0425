#include "update-client/entry_apply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <vector>

#include "common/utf8.hpp"
#include "common/write_whole.hpp"
#include "platform/unique_fd.hpp"
#include "update-client/hash.hpp"
#include "update-client/update_run.hpp"

namespace update_client {

namespace {

std::error_code errno_code(int errnum) { return std::error_code(errnum, std::generic_category()); }

bool is_permission_error(std::error_code code) {
  return code == std::errc::permission_denied || code == std::errc::operation_not_permitted;
}

std::string file_name_text(const fs::path& path) {
  std::string name = path.filename().string();
  return common::utf8::is_valid(name) && !name.empty() ? name : std::string("file");
}

template <class Fn>
void for_each_segment(std::string_view path, Fn&& fn) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('/', start);
    std::string_view segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!segment.empty() && segment != ".") fn(segment);
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

// Moves a path aside to the first free sibling name of a family (".{}{suffix}{n}").
std::optional<fs::path> move_aside(const fs::path& path, std::string_view suffix) {
  std::string base = file_name_text(path);
  for (int n = 0; n < 32; ++n) {
    std::string name = n == 0 ? fmt::format(".{}{}", base, suffix) : fmt::format(".{}{}{}", base, suffix, n);
    fs::path candidate = path.parent_path() / name;
    if (path_exists(candidate)) continue;
    if (::rename(path.c_str(), candidate.c_str()) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> symlink_component(const fs::path& root, std::string_view manifest_path) {
  std::vector<std::string_view> segments;
  for_each_segment(manifest_path, [&](std::string_view s) { segments.push_back(s); });
  fs::path at = root;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    at /= std::string(segments[i]);
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return std::nullopt;  // nothing further exists
    if (S_ISLNK(st.st_mode)) return at;
  }
  return std::nullopt;
}

namespace {

// A copy of a store object on disk under the temporary name; removed on failure.
std::expected<void, std::error_code> copy_synced(const fs::path& stored, const fs::path& temporary, bool exec) {
  auto fd = copy_to_temporary(stored, temporary, exec);
  if (!fd) return std::unexpected(fd.error());
  // On disk before a rename makes it visible, so a power cut leaves old or new content.
  if (::fsync(fd->get()) == 0) return {};
  std::error_code failure = errno_code(errno);
  (void)::unlink(temporary.c_str());
  return std::unexpected(failure);
}

// A store object linked to a file in the tree shares that file's mode; before its mode is
// changed it gets data of its own.
std::expected<void, std::error_code> unshare_store_object(const fs::path& stored) {
  struct stat st {};
  if (::lstat(stored.c_str(), &st) != 0) return std::unexpected(errno_code(errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink <= 1) return {};
  const fs::path temporary = temp_name(stored);
  if (auto copied = copy_synced(stored, temporary, false); !copied) return copied;
  if (::rename(temporary.c_str(), stored.c_str()) != 0) {
    std::error_code failure = errno_code(errno);
    (void)::unlink(temporary.c_str());
    return std::unexpected(failure);
  }
  return {};
}

}  // namespace

fs::path safe_join(const fs::path& base, std::string_view manifest_path) {
  fs::path joined = base;
  for_each_segment(manifest_path, [&](std::string_view segment) { joined /= std::string(segment); });
  return joined;
}

fs::path join_path(const fs::path& base, std::string text) { return base / std::move(text); }

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::expected<void, std::error_code> ensure_dir(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

fs::path canonical_or_given(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

fs::path temp_name(const fs::path& path) {
  return path.parent_path() / fmt::format(".{}.update-tmp", file_name_text(path));
}

std::optional<fs::path> backup_name(const fs::path& path) { return move_aside(path, ".update-old"); }

std::expected<void, std::error_code> set_exec_bits(const fs::path& path, bool exec) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(errno_code(errno));
  return set_exec_bits(fd.get(), exec);
}

std::expected<void, std::error_code> set_exec_bits(int fd, bool exec) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_code(errno));
  mode_t mode = st.st_mode & 07777;
  mode_t wanted = exec ? (mode | 0111) : (mode & ~mode_t{0111});
  if (wanted == mode) return {};
  if (::fchmod(fd, wanted) != 0) return std::unexpected(errno_code(errno));
  return {};
}

std::expected<void, std::error_code> rename_over(const fs::path& temporary, const fs::path& destination,
                                                 const RenameFn& rename) {
  auto do_rename = [&](const fs::path& from, const fs::path& to) -> std::error_code {
    int rc = rename ? rename(from.c_str(), to.c_str()) : ::rename(from.c_str(), to.c_str());
    return rc == 0 ? std::error_code() : errno_code(errno);
  };
  std::error_code first = do_rename(temporary, destination);
  if (!first) return {};
  if (!is_permission_error(first) || !path_exists(destination)) return std::unexpected(first);
  auto backup = backup_name(destination);
  if (!backup) return std::unexpected(first);
  if (std::error_code second = do_rename(temporary, destination)) {
    (void)::rename(backup->c_str(), destination.c_str());
    return std::unexpected(second);
  }
  (void)::unlink(backup->c_str());  // a backup that stays is swept later
  return {};
}

std::expected<void, UpdateError> remove_any(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(io_error(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return std::unexpected(io_error(ec));
    return {};
  }
  if (::unlink(path.c_str()) == 0) return {};
  std::error_code failure = errno_code(errno);
  // A file we may not delete is moved out of the way under a name the sweep deletes (never
  // restores), so a removed file does not come back.
  if (is_permission_error(failure) && move_aside(path, ".update-removed")) return {};
  return std::unexpected(io_error(failure));
}

std::expected<platform::UniqueFd, std::error_code> create_temporary(const fs::path& temporary) {
  for (int attempt = 0;; ++attempt) {
    platform::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd) return fd;
    if (errno != EEXIST || attempt > 0) return std::unexpected(errno_code(errno));
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_code(errno));
  }
}

std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
  if (const int error = common::write_whole(fd, bytes.data(), bytes.size()); error != 0) return errno_code(error);
  return {};
}

std::expected<std::uint64_t, std::error_code> copy_file_into(int out, const fs::path& from, Hasher* hasher) {
  platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return std::unexpected(errno_code(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(errno_code(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::uint64_t total = 0;
  if (hasher == nullptr) {
    // Copied by the kernel, page cache to page cache, where it can.
    for (;;) {
      const ssize_t n = ::copy_file_range(in.get(), nullptr, out, nullptr, std::size_t{1} << 30, 0);
      if (n > 0) {
        total += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) return total;
      if (errno == EINTR) continue;
      const bool unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
      if (!unsupported || total > 0) return std::unexpected(errno_code(errno));
      break;  // read and written below
    }
  }
  std::vector<std::uint8_t> buffer(kCopyPieceBytes);
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_code(errno));
    if (n == 0) return total;
    const std::span<const std::uint8_t> piece(buffer.data(), static_cast<std::size_t>(n));
    if (hasher != nullptr) hasher->update(piece);
    if (std::error_code ec = write_all(out, piece)) return std::unexpected(ec);
    total += piece.size();
  }
}

std::expected<platform::UniqueFd, std::error_code> copy_to_temporary(const fs::path& stored, const fs::path& temporary,
                                                                     bool exec) {
  auto fd = create_temporary(temporary);
  if (!fd) return fd;
  std::error_code failure;
  if (auto copied = copy_file_into(fd->get(), stored); !copied) {
    failure = copied.error();
  } else if (exec) {
    // A new file has no execute bits (created 0666 before the mask).
    if (auto bits = set_exec_bits(fd->get(), true); !bits) failure = bits.error();
  }
  if (!failure) return fd;
  (void)::unlink(temporary.c_str());
  return std::unexpected(failure);
}

void start_writeback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

std::optional<mode_t> created_file_mode() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Umask:")) continue;
    unsigned mask = 0;
    if (std::sscanf(line.c_str() + 6, "%o", &mask) != 1) return std::nullopt;
    return static_cast<mode_t>(0666 & ~mask);
  }
  return std::nullopt;
}

std::expected<void, std::error_code> place_from_store(const fs::path& stored, const fs::path& temporary, bool exec,
                                                      std::optional<mode_t> created_mode) {
  struct stat st {};
  if (created_mode && ::lstat(stored.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
      (st.st_mode & 07777) == (exec ? *created_mode | 0111 : *created_mode)) {
    // A temporary left by a killed run holds the name: it goes, and the link is tried again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (::link(stored.c_str(), temporary.c_str()) == 0) return {};
      if (errno != EEXIST || (::unlink(temporary.c_str()) != 0 && errno != ENOENT)) break;
    }
  }
  auto fd = copy_to_temporary(stored, temporary, exec);
  if (!fd) return std::unexpected(fd.error());
  start_writeback(fd->get());
  return {};
}

std::expected<void, UpdateError> install_object(const fs::path& destination, const fs::path& stored, bool exec) {
  fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  if (auto made = ensure_dir(folder); !made) return std::unexpected(io_error(made.error()));
  fs::path temporary = temp_name(destination);
  if (auto copied = copy_synced(stored, temporary, exec); !copied) return std::unexpected(io_error(copied.error()));
  return publish_temporary(temporary, destination);
}

std::expected<void, std::error_code> sync_filesystem(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_code(errno));
  if (::syncfs(fd.get()) != 0) return std::unexpected(errno_code(errno));
  return {};
}

std::expected<void, UpdateError> publish_temporary(const fs::path& temporary, const fs::path& destination) {
  // Renamed straight over whatever stands there: a file, a link or a FIFO is replaced in one
  // step. A folder cannot be, and is removed first.
  auto renamed = rename_over(temporary, destination);
  if (!renamed && renamed.error() == std::errc::is_a_directory) {
    if (auto removed = remove_any(destination); !removed) {
      (void)::unlink(temporary.c_str());
      return removed;
    }
    renamed = rename_over(temporary, destination);
  }
  if (!renamed) {
    (void)::unlink(temporary.c_str());
    return std::unexpected(io_error(renamed.error()));
  }
  return {};
}

std::expected<void, std::error_code> link_into_store(const fs::path& file, const fs::path& stored) {
  // Whatever held the name did not verify; the link makes the whole file appear at once.
  for (int attempt = 0;; ++attempt) {
    if (::link(file.c_str(), stored.c_str()) == 0) return {};
    if (errno != EEXIST || attempt > 0) return std::unexpected(errno_code(errno));
    if (::unlink(stored.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_code(errno));
  }
}

std::expected<void, std::error_code> replace_symlink(const fs::path& link, const std::string& target) {
  fs::path temporary = temp_name(link);
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_code(errno));
  if (::symlink(target.c_str(), temporary.c_str()) != 0) return std::unexpected(errno_code(errno));
  if (::rename(temporary.c_str(), link.c_str()) != 0) {
    std::error_code failure = errno_code(errno);
    (void)::unlink(temporary.c_str());
    return std::unexpected(failure);
  }
  return {};
}

bool symlink_target_stays_inside(std::string_view link_path, std::string_view target) {
  if (target.starts_with('/')) return false;
  std::vector<std::string_view> at;
  for_each_segment(link_path, [&](std::string_view s) { at.push_back(s); });
  if (!at.empty()) at.pop_back();  // the link's own name
  bool inside = true;
  for_each_segment(target, [&](std::string_view s) {
    if (!inside) return;
    if (s == "..") {
      if (at.empty()) {
        inside = false;
      } else {
        at.pop_back();
      }
    } else {
      at.push_back(s);
    }
  });
  return inside;
}

std::expected<void, UpdateError> apply_entry(const UpdaterConfig& config, const Entry& entry, bool replace,
                                             const std::optional<fs::path>& running_exe) {
  // Whoever made the entry, it names a place strictly inside the tree, never the tree itself.
  if (!entry_path_is_safe(entry.path)) {
    return std::unexpected(DecodeError{fmt::format("unsafe entry path `{}`", entry.path)});
  }
  fs::path destination = safe_join(config.root, entry.path);
  if (!replace && path_exists(destination)) return {};
  if (auto link = symlink_component(config.root, entry.path)) {
    return std::unexpected(DecodeError{fmt::format("entry {} would be written through the symlink {}", entry.path,
                                                   link->string())});
  }
  if (destination.has_parent_path()) {
    if (auto made = ensure_dir(destination.parent_path()); !made) return std::unexpected(io_error(made.error()));
  }
  switch (entry.kind) {
    case EntryKind::Symlink: {
      if (!entry.symlink_target) {
        return std::unexpected(DecodeError{fmt::format("symlink entry {} has no target", entry.path)});
      }
      if (!symlink_target_stays_inside(entry.path, *entry.symlink_target)) {
        return std::unexpected(DecodeError{fmt::format("symlink entry {} points outside the install tree", entry.path)});
      }
      if (auto made = replace_symlink(destination, *entry.symlink_target); !made) {
        return std::unexpected(RepairError{entry.path, io_error(made.error())});
      }
      return {};
    }
    case EntryKind::Dir: {
      if (auto made = ensure_dir(destination); !made) return std::unexpected(io_error(made.error()));
      return {};
    }
    case EntryKind::File: break;
  }
  if (!entry.object_hash) return std::unexpected(DecodeError{fmt::format("file entry {} has no object hash", entry.path)});
  fs::path stored = config.staging / "objects" / hash_to_hex(*entry.object_hash);
  if (running_exe && canonical_or_given(destination) == *running_exe) {
    if (auto own = unshare_store_object(stored); !own) return std::unexpected(io_error(own.error()));
    if (auto bits = set_exec_bits(stored, entry.exec); !bits) return std::unexpected(io_error(bits.error()));
    if (auto replaced = self_replace(*running_exe, stored); !replaced) return std::unexpected(replaced.error());
    return {};
  }
  return install_object(destination, stored, entry.exec);
}

std::expected<std::uint64_t, UpdateError> ensure_symlinks(const fs::path& root, std::span<const Entry> entries) {
  auto wanted = [](const Entry& e) { return e.kind == EntryKind::Symlink && e.policy == EntryPolicy::Replace; };
  std::uint64_t count = 0;
  for (const Entry& entry : entries) {
    if (!wanted(entry)) continue;
    if (!entry_path_is_safe(entry.path)) {
      return std::unexpected(
          RepairError{entry.path, io_error(std::make_error_code(std::errc::invalid_argument), "unsafe entry path")});
    }
    if (!entry.symlink_target || entry.symlink_target->empty()) {
      return std::unexpected(RepairError{entry.path, io_error(std::make_error_code(std::errc::invalid_argument),
                                                               "symlink has no target")});
    }
    if (!symlink_target_stays_inside(entry.path, *entry.symlink_target)) {
      return std::unexpected(RepairError{entry.path, io_error(std::make_error_code(std::errc::invalid_argument),
                                                               "symlink target leaves the install tree")});
    }
    fs::path link = safe_join(root, entry.path);
    std::error_code ec;
    fs::path current = fs::read_symlink(link, ec);
    bool recreate = false;
    if (ec) {
      if (ec != std::errc::no_such_file_or_directory && ec != std::errc::invalid_argument) {
        return std::unexpected(RepairError{entry.path, io_error(ec)});
      }
      recreate = true;
    } else {
      recreate = current != fs::path(*entry.symlink_target);
    }
    if (!recreate) continue;
    if (link.has_parent_path()) {
      if (auto made = ensure_dir(link.parent_path()); !made) {
        return std::unexpected(RepairError{entry.path, io_error(made.error())});
      }
    }
    if (auto made = replace_symlink(link, *entry.symlink_target); !made) {
      return std::unexpected(RepairError{entry.path, io_error(made.error())});
    }
    if (count != UINT64_MAX) ++count;
  }
  std::error_code root_ec;
  fs::path canonical_root = fs::canonical(root, root_ec);
  for (const Entry& entry : entries) {
    if (!wanted(entry)) continue;
    fs::path link = safe_join(root, entry.path);
    struct stat st {};
    if (::stat(link.c_str(), &st) != 0) return std::unexpected(RepairError{entry.path, io_error(errno)});
    // Resolved through every link on the way, the target must still lie in the tree.
    std::error_code ec;
    fs::path resolved = fs::canonical(link, ec);
    if (!root_ec && !ec) {
      auto [root_end, _] = std::mismatch(canonical_root.begin(), canonical_root.end(), resolved.begin(), resolved.end());
      if (root_end != canonical_root.end()) {
        return std::unexpected(RepairError{entry.path, io_error(std::make_error_code(std::errc::invalid_argument),
                                                                 "symlink target leaves the install tree")});
      }
    }
  }
  return count;
}

bool verify_file_hash(const fs::path& path, std::optional<std::uint64_t> size, const Hash& hash) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size && *size != static_cast<std::uint64_t>(st.st_size)) return false;
  auto got = hash_file(path);
  return got && *got == hash;
}

std::optional<fs::path> find_app_dir(const fs::path& path) {
  for (fs::path at = path; !at.empty(); at = at.parent_path()) {
    if (at.extension() == ".app") return at;
    if (at == at.parent_path()) break;
  }
  return std::nullopt;
}

}  // namespace update_client
