/*
 * Puts manifest entries into the install tree: new content or a new link is made under a temporary
 * sibling name and then renamed over the final one. Functions that take a path open its parent
 * folder, following links there, and pass the descriptor and last name on; those that take a
 * manifest path go through the lookup that refuses links. An entry can be applied in one go, or
 * its file prepared first, synced together with others and published afterwards. The two halves
 * meet only through the temporary name, which both derive from the final name.
 */
#include "update-client/entry_apply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <vector>

#include "common/utf8.hpp"
#include "common/write_whole.hpp"
#include "platform/unique_fd.hpp"
#include "update-client/beneath.hpp"
#include "update-client/hash.hpp"
#include "update-client/path_segments.hpp"
#include "update-client/release_links.hpp"
#include "update-client/update_run.hpp"

namespace update_client {

namespace {

std::error_code errno_code(int errnum) { return std::error_code(errnum, std::generic_category()); }

bool is_permission_error(std::error_code code) {
  return code == std::errc::permission_denied || code == std::errc::operation_not_permitted;
}

// The result is only used to build new names such as temporaries; the system calls still get the
// original bytes of the entry's own name.
std::string name_text(std::string_view name) {
  return common::utf8::is_valid(name) && !name.empty() ? std::string(name) : std::string("file");
}

// A dangling link counts as existing, since it occupies the name. Any failure to look counts as
// not existing.
bool exists_at(int folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A path's folder held open (the path as the caller gave it) and its last segment.
std::expected<TreePlace, std::error_code> place_of_path(const fs::path& path) {
  // "app" has no parent and is looked up in "."; "/opt/x/app" gives the folder /opt/x and the name
  // "app".
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  platform::UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_code(errno));
  return TreePlace{std::move(fd), path.filename().string()};
}

// Moves a name aside to the first free sibling name of a family (".{}{suffix}{n}").
std::optional<std::string> move_aside_at(int folder, const std::string& name, std::string_view suffix) {
  const std::string base = name_text(name);
  // For "app" and ".update-old" the names tried are .app.update-old, .app.update-old1 and so on up
  // to 31. The check for a free name matters because renameat would replace a file already there.
  // A rename that fails moves on to the next number too.
  for (int n = 0; n < 32; ++n) {
    std::string candidate = n == 0 ? fmt::format(".{}{}", base, suffix) : fmt::format(".{}{}{}", base, suffix, n);
    if (exists_at(folder, candidate)) continue;
    if (::renameat(folder, name.c_str(), folder, candidate.c_str()) == 0) return candidate;
  }
  return std::nullopt;
}

// A folder and all it holds, each item deleted from its own folder's descriptor: a link
// inside is deleted, never followed, and a folder swapped for a link meanwhile is not entered.
std::error_code remove_folder_at(int parent, const std::string& name) {
  platform::UniqueFd folder(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return errno_code(errno);
  // The listing is complete before the first deletion, so removing items cannot disturb the
  // reading of the folder.
  auto items = list_folder(folder.get());
  if (!items) return items.error();
  for (const FolderItem& item : *items) {
    if (item.folder) {
      if (std::error_code ec = remove_folder_at(folder.get(), item.name)) return ec;
    } else if (::unlinkat(folder.get(), item.name.c_str(), 0) != 0 && errno != ENOENT) {
      return errno_code(errno);
    }
  }
  // The folder goes last because it must be empty. An item added since the listing makes this fail
  // with ENOTEMPTY, which is reported.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return errno_code(errno);
  return {};
}

// O_EXCL guarantees a new file, so nothing is written into an old one that may be hard-linked
// elsewhere. One leftover of that name is deleted and the create tried again; a second EEXIST is
// returned.
std::expected<platform::UniqueFd, std::error_code> create_temporary_at(int folder, const std::string& name) {
  for (int attempt = 0;; ++attempt) {
    platform::UniqueFd fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd) return fd;
    if (errno != EEXIST || attempt > 0) return std::unexpected(errno_code(errno));
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(errno_code(errno));
  }
}

// On success the descriptor comes back still open, so the caller can sync it; on failure the
// temporary is deleted again.
std::expected<platform::UniqueFd, std::error_code> copy_to_temporary_at(const fs::path& stored, int folder,
                                                                        const std::string& temporary, bool exec) {
  auto fd = create_temporary_at(folder, temporary);
  if (!fd) return fd;
  std::error_code failure;
  if (auto copied = copy_file_into(fd->get(), stored); !copied) {
    failure = copied.error();
  } else if (exec) {
    // A new file has no execute bits (created 0666 before the mask).
    if (auto bits = set_exec_bits(fd->get(), true); !bits) failure = bits.error();
  }
  if (!failure) return fd;
  (void)::unlinkat(folder, temporary.c_str(), 0);
  return std::unexpected(failure);
}

// A copy of a store object on disk under the temporary name; removed on failure.
std::expected<void, std::error_code> copy_synced_at(const fs::path& stored, int folder, const std::string& temporary,
                                                    bool exec) {
  auto fd = copy_to_temporary_at(stored, folder, temporary, exec);
  if (!fd) return std::unexpected(fd.error());
  // On disk before a rename makes it visible, so a power cut leaves old or new content.
  if (::fsync(fd->get()) == 0) return {};
  // errno is saved before the cleanup, because unlinkat may overwrite it.
  std::error_code failure = errno_code(errno);
  (void)::unlinkat(folder, temporary.c_str(), 0);
  return std::unexpected(failure);
}

// The temporary is used up either way: it becomes `name`, or an attempt is made to delete it
// before the error is returned.
std::expected<void, UpdateError> publish_at(int folder, const std::string& temporary, const std::string& name) {
  // Renamed straight over whatever stands there: a file, a link or a FIFO is replaced in one
  // step. A folder cannot be, and is removed first.
  auto renamed = rename_over_at(folder, temporary, name);
  // Renaming a file over a folder fails with EISDIR. Between removing the folder and the second
  // rename the name is briefly absent, which the plain rename avoids.
  if (!renamed && renamed.error() == std::errc::is_a_directory) {
    if (auto removed = remove_any_at(folder, name); !removed) {
      (void)::unlinkat(folder, temporary.c_str(), 0);
      return removed;
    }
    renamed = rename_over_at(folder, temporary, name);
  }
  if (!renamed) {
    (void)::unlinkat(folder, temporary.c_str(), 0);
    return std::unexpected(io_error(renamed.error()));
  }
  return {};
}

std::expected<void, UpdateError> install_object_at(int folder, const std::string& name, const fs::path& stored,
                                                   bool exec) {
  const std::string temporary = temp_name_of(name);
  if (auto copied = copy_synced_at(stored, folder, temporary, exec); !copied) {
    return std::unexpected(io_error(copied.error()));
  }
  return publish_at(folder, temporary, name);
}

// A store object linked to a file in the tree shares that file's mode; before its mode is
// changed it gets data of its own.
std::expected<void, std::error_code> unshare_store_object(const fs::path& stored) {
  struct stat st {};
  if (::lstat(stored.c_str(), &st) != 0) return std::unexpected(errno_code(errno));
  // With a single link nobody shares the data, so the mode can be changed in place.
  if (!S_ISREG(st.st_mode) || st.st_nlink <= 1) return {};
  auto place = place_of_path(stored);
  if (!place) return std::unexpected(place.error());
  const int folder = place->folder.get();
  const std::string temporary = temp_name_of(place->name);
  // The copy is made beside the object so that the rename stays on one filesystem. The rename
  // gives the store name a new inode, while the file in the tree keeps the old one with its mode.
  // Execute bits are left to the caller.
  if (auto copied = copy_synced_at(stored, folder, temporary, false); !copied) return copied;
  if (::renameat(folder, temporary.c_str(), folder, place->name.c_str()) != 0) {
    std::error_code failure = errno_code(errno);
    (void)::unlinkat(folder, temporary.c_str(), 0);
    return std::unexpected(failure);
  }
  return {};
}

// For use after a lookup failed with ELOOP. If no folder on the way turns out to be a link now,
// the entry's own path is named.
std::unexpected<UpdateError> written_through_a_link(int root, const Entry& entry) {
  auto link = first_symlink_on_the_way(root, entry.path);
  return std::unexpected(UpdateError(DecodeError{
      fmt::format("entry {} would be written through the symlink {}", entry.path, link.value_or(entry.path))}));
}

}  // namespace

// "app" becomes ".app.update-tmp". The code that prepares a file and the code that publishes it
// both rely on this spelling, so it has to change for both at once.
std::string temp_name_of(std::string_view name) { return fmt::format(".{}.update-tmp", name_text(name)); }

// Appending one segment at a time keeps a leading "/" from replacing `base`, as it would if the
// whole text were appended.
fs::path safe_join(const fs::path& base, std::string_view manifest_path) {
  fs::path joined = base;
  for (std::string_view segment : path_segments(manifest_path)) joined /= std::string(segment);
  return joined;
}

fs::path join_path(const fs::path& base, std::string text) { return base / std::move(text); }

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A folder that exists already is a success, since create_directories reports no error for it.
std::expected<void, std::error_code> ensure_dir(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

// canonical fails for a path that does not exist; the path as given then stands in, so comparisons
// still have something to work with.
fs::path canonical_or_given(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

fs::path temp_name(const fs::path& path) { return path.parent_path() / temp_name_of(path.filename().string()); }

// This does the move as well as choosing the name: on return the file stands at the path returned
// and `path` is free.
std::optional<fs::path> backup_name(const fs::path& path) {
  auto place = place_of_path(path);
  if (!place) return std::nullopt;
  auto moved = move_aside_at(place->folder.get(), place->name, ".update-old");
  if (!moved) return std::nullopt;
  return path.parent_path() / *moved;
}

std::expected<void, std::error_code> set_exec_bits(const fs::path& path, bool exec) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO. Reading is enough
  // here, as fchmod does not need a writable descriptor.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(errno_code(errno));
  return set_exec_bits(fd.get(), exec);
}

std::expected<void, std::error_code> set_exec_bits(int fd, bool exec) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_code(errno));
  // 0644 becomes 0755 with `exec`, and 0755 becomes 0644 without it. All three bits are set
  // whatever the read bits are, so 0600 becomes 0711.
  mode_t mode = st.st_mode & 07777;
  mode_t wanted = exec ? (mode | 0111) : (mode & ~mode_t{0111});
  // With the right mode already there, fchmod is not called, so a file whose mode we may not
  // change still passes.
  if (wanted == mode) return {};
  if (::fchmod(fd, wanted) != 0) return std::unexpected(errno_code(errno));
  return {};
}

std::expected<void, std::error_code> rename_over(const fs::path& temporary, const fs::path& destination,
                                                 const RenameFn& rename) {
  // Both names are used below one folder descriptor, so the parents have to be the same. They are
  // compared as paths, not looked up: "a/x" and "./a/y" are refused even though they share a
  // folder.
  if (temporary.parent_path() != destination.parent_path()) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  auto place = place_of_path(destination);
  if (!place) return std::unexpected(place.error());
  return rename_over_at(place->folder.get(), temporary.filename().string(), place->name, rename);
}

// A given `rename` stands in for the first try and the second; moving the old file aside and
// putting it back use renameat directly.
std::expected<void, std::error_code> rename_over_at(int folder, const std::string& temporary,
                                                    const std::string& destination, const RenameFn& rename) {
  auto do_rename = [&](const std::string& from, const std::string& to) -> std::error_code {
    const int rc = rename ? rename(folder, from.c_str(), to.c_str())
                          : ::renameat(folder, from.c_str(), folder, to.c_str());
    return rc == 0 ? std::error_code() : errno_code(errno);
  };
  std::error_code first = do_rename(temporary, destination);
  if (!first) return {};
  // Moving aside helps only when something at the destination blocks the rename for lack of
  // permission. Other errors go back unchanged, among them the EISDIR that `publish_at` acts on.
  if (!is_permission_error(first) || !exists_at(folder, destination)) return std::unexpected(first);
  auto backup = move_aside_at(folder, destination, ".update-old");
  if (!backup) return std::unexpected(first);
  // If the second try fails too, the old file is renamed back so that the destination is not left
  // empty.
  if (std::error_code second = do_rename(temporary, destination)) {
    (void)::renameat(folder, backup->c_str(), folder, destination.c_str());
    return std::unexpected(second);
  }
  (void)::unlinkat(folder, backup->c_str(), 0);  // a backup that stays is swept later
  return {};
}

// A missing parent folder means the path is gone already, which is the result wanted.
std::expected<void, UpdateError> remove_any(const fs::path& path) {
  auto place = place_of_path(path);
  if (!place) {
    if (place.error() == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(io_error(place.error()));
  }
  return remove_any_at(place->folder.get(), place->name);
}

// The type is read without following links, so a link to a folder is unlinked and the folder it
// points to is not touched. A missing name is a success.
std::expected<void, UpdateError> remove_any_at(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(io_error(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    if (std::error_code ec = remove_folder_at(folder, name)) return std::unexpected(io_error(ec));
    return {};
  }
  if (::unlinkat(folder, name.c_str(), 0) == 0) return {};
  // Kept now, because moving the file aside makes further calls that change errno.
  std::error_code failure = errno_code(errno);
  // A file we may not delete is moved out of the way under a name the sweep deletes (never
  // restores), so a removed file does not come back.
  if (is_permission_error(failure) && move_aside_at(folder, name, ".update-removed")) return {};
  return std::unexpected(io_error(failure));
}

std::expected<platform::UniqueFd, std::error_code> create_temporary(const fs::path& temporary) {
  auto place = place_of_path(temporary);
  if (!place) return std::unexpected(place.error());
  return create_temporary_at(place->folder.get(), place->name);
}

std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
  if (const int error = common::write_whole(fd, bytes.data(), bytes.size()); error != 0) return errno_code(error);
  return {};
}

// Writes from the current position of `out` and returns the number of bytes copied. With a hasher
// the bytes have to pass through this process, so the kernel copy is skipped.
std::expected<std::uint64_t, std::error_code> copy_file_into(int out, const fs::path& from, Hasher* hasher) {
  platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return std::unexpected(errno_code(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(errno_code(errno));
  // A FIFO or device has no content of fixed length to copy; this check comes before anything is
  // read.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::uint64_t total = 0;
  if (hasher == nullptr) {
    // Copied by the kernel, page cache to page cache, where it can.
    for (;;) {
      // The null offsets make the kernel use and advance the positions of both descriptors, so
      // each round goes on where the last one stopped. One call asks for at most 1 GiB.
      const ssize_t n = ::copy_file_range(in.get(), nullptr, out, nullptr, std::size_t{1} << 30, 0);
      if (n > 0) {
        total += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) return total;
      if (errno == EINTR) continue;
      const bool unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
      // The fallback is allowed only while nothing has been copied: both positions are then
      // unmoved and the loop below starts from the first byte. Once some bytes went through, the
      // error is taken as real.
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

// The content is not synced here; the descriptor returned lets the caller do that.
std::expected<platform::UniqueFd, std::error_code> copy_to_temporary(const fs::path& stored, const fs::path& temporary,
                                                                     bool exec) {
  auto place = place_of_path(temporary);
  if (!place) return std::unexpected(place.error());
  return copy_to_temporary_at(stored, place->folder.get(), place->name, exec);
}

// An offset and length of 0 cover the whole file. This only starts the writing and does not wait,
// so it promises nothing after a power cut; the result is ignored because it is a hint.
void start_writeback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

// The umask call can read the mask only by changing it, for all threads at once, so the value is
// read from /proc instead. A mask of 0022 gives 0644. Without a value `place_from_store` copies
// and does not link.
std::optional<mode_t> created_file_mode() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Umask:")) continue;
    unsigned mask = 0;
    // The 6 skips "Umask:", and %o passes over the white space and reads the digits as octal.
    if (std::sscanf(line.c_str() + 6, "%o", &mask) != 1) return std::nullopt;
    return static_cast<mode_t>(0666 & ~mask);
  }
  return std::nullopt;
}

// Hard-links the store object under the temporary name where that gives the same file a copy
// would, and copies otherwise. With a created mode of 0644, a file with `exec` needs an object of
// mode 0755. The object must have one link only: once linked it has two, so another entry with the
// same content gets a copy of its own.
std::expected<void, std::error_code> place_from_store(const fs::path& stored, const fs::path& temporary, bool exec,
                                                      std::optional<mode_t> created_mode) {
  auto place = place_of_path(temporary);
  if (!place) return std::unexpected(place.error());
  const int folder = place->folder.get();
  struct stat st {};
  if (created_mode && ::lstat(stored.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
      (st.st_mode & 07777) == (exec ? *created_mode | 0111 : *created_mode)) {
    // A temporary left by a killed run holds the name: it goes, and the link is tried again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (::linkat(AT_FDCWD, stored.c_str(), folder, place->name.c_str(), 0) == 0) return {};
      // Only a taken name is worth a second try. Any other error, such as EXDEV for a store on
      // another filesystem, ends the loop and the content is copied.
      if (errno != EEXIST || (::unlinkat(folder, place->name.c_str(), 0) != 0 && errno != ENOENT)) break;
    }
  }
  auto fd = copy_to_temporary_at(stored, folder, place->name, exec);
  if (!fd) return std::unexpected(fd.error());
  // Getting the data moving now leaves less for a later sync to wait for. A linked file has no new
  // data and returns before this.
  start_writeback(fd->get());
  return {};
}

// Makes the parent folders by path and follows links in them, so it does not give the protection
// that `apply_entry` gets from the tree lookup.
std::expected<void, UpdateError> install_object(const fs::path& destination, const fs::path& stored, bool exec) {
  fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  if (auto made = ensure_dir(folder); !made) return std::unexpected(io_error(made.error()));
  auto place = place_of_path(destination);
  if (!place) return std::unexpected(io_error(place.error()));
  return install_object_at(place->folder.get(), place->name, stored, exec);
}

// `path` has to be a folder. One call flushes the whole filesystem it lies on, and so covers every
// file prepared there before.
std::expected<void, std::error_code> sync_filesystem(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_code(errno));
  if (::syncfs(fd.get()) != 0) return std::unexpected(errno_code(errno));
  return {};
}

// The temporary must stand beside the target already, complete and under the name `temp_name_of`
// gives. No folder is created: where one is missing, the temporary cannot be there either.
std::expected<void, UpdateError> publish_into_tree(const fs::path& root, std::string_view manifest_path) {
  auto tree = open_tree_root(root, false);
  if (!tree) return std::unexpected(io_error(tree.error()));
  auto place = tree_place(tree->get(), manifest_path, false);
  if (!place) {
    return std::unexpected(io_error(place.error(), lookup_failure_text(tree->get(), manifest_path, place.error())));
  }
  return publish_at(place->folder.get(), temp_name_of(place->name), place->name);
}

// Both names then share one inode, so a later change of mode through either shows in both;
// `unshare_store_object` undoes that. The two paths must be on one filesystem, or the link fails
// and the error is returned.
std::expected<void, std::error_code> link_into_store(const fs::path& file, const fs::path& stored) {
  // Whatever held the name did not verify; the link makes the whole file appear at once.
  for (int attempt = 0;; ++attempt) {
    if (::link(file.c_str(), stored.c_str()) == 0) return {};
    if (errno != EEXIST || attempt > 0) return std::unexpected(errno_code(errno));
    if (::unlink(stored.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_code(errno));
  }
}

std::expected<void, std::error_code> replace_symlink(const fs::path& link, const std::string& target) {
  auto place = place_of_path(link);
  if (!place) return std::unexpected(place.error());
  return replace_symlink_at(place->folder.get(), place->name, target);
}

// symlinkat does not overwrite, so a leftover temporary is deleted first; the rename then swaps
// the link in one step. A folder standing at `name` makes the rename fail and is not removed,
// unlike in `publish_at`.
std::expected<void, std::error_code> replace_symlink_at(int folder, const std::string& name, const std::string& target) {
  const std::string temporary = temp_name_of(name);
  if (::unlinkat(folder, temporary.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(errno_code(errno));
  if (::symlinkat(target.c_str(), folder, temporary.c_str()) != 0) return std::unexpected(errno_code(errno));
  if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    std::error_code failure = errno_code(errno);
    (void)::unlinkat(folder, temporary.c_str(), 0);
    return std::unexpected(failure);
  }
  return {};
}

// The path is checked before the tree is opened, so a bad entry does not even create the root.
// Without `replace`, whatever stands at the path is kept, be it a file, a folder or a link. Only
// after that are the missing folders made and the entry put in place according to its kind.
std::expected<void, UpdateError> apply_entry(const UpdaterConfig& config, const Entry& entry, bool replace,
                                             const std::optional<fs::path>& running_exe) {
  // Whoever made the entry, it names a place strictly inside the tree, never the tree itself.
  if (!entry_path_is_safe(entry.path)) {
    return std::unexpected(DecodeError{fmt::format("unsafe entry path `{}`", entry.path)});
  }
  auto tree = open_tree_root(config.root, true);
  if (!tree) return std::unexpected(io_error(tree.error()));
  const int root = tree->get();
  if (!replace) {
    // Nothing can stand where a folder on the way is missing. Behind a link only a look is
    // taken: what stands there is left alone, and nothing is written there.
    auto found = tree_place(root, entry.path, false);
    // A lookup that failed because a folder is missing falls through to the creating lookup below.
    if (found && exists_at(found->folder.get(), found->name)) return {};
    if (!found && found.error() == std::errc::too_many_symbolic_link_levels) {
      if (path_exists(safe_join(config.root, entry.path))) return {};
      return written_through_a_link(root, entry);
    }
  }
  auto place = tree_place(root, entry.path, true);
  if (!place) {
    if (place.error() == std::errc::too_many_symbolic_link_levels) return written_through_a_link(root, entry);
    return std::unexpected(io_error(place.error()));
  }
  const int folder = place->folder.get();
  switch (entry.kind) {
    case EntryKind::Symlink: {
      if (!entry.symlink_target) {
        return std::unexpected(DecodeError{fmt::format("symlink entry {} has no target", entry.path)});
      }
      // Checked before the tree is touched at this name, so a refused link leaves what stood
      // there.
      if (!symlink_target_stays_inside(entry.path, *entry.symlink_target)) {
        return std::unexpected(DecodeError{fmt::format("symlink entry {} points outside the install tree", entry.path)});
      }
      if (auto made = replace_symlink_at(folder, place->name, *entry.symlink_target); !made) {
        return std::unexpected(RepairError{entry.path, io_error(made.error())});
      }
      return {};
    }
    case EntryKind::Dir: {
      if (::mkdirat(folder, place->name.c_str(), 0777) == 0) return {};
      const std::error_code failure = errno_code(errno);
      struct stat st {};
      // A folder that is there already will do; a link there is left as it is, not entered.
      if (failure == std::errc::file_exists && ::fstatat(folder, place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) {
        return {};
      }
      return std::unexpected(io_error(failure));
    }
    // Files need more steps and are handled after the switch.
    case EntryKind::File: break;
  }
  if (!entry.object_hash) return std::unexpected(DecodeError{fmt::format("file entry {} has no object hash", entry.path)});
  // The object has to be in the store by now; a missing one shows up as a failed copy.
  fs::path stored = config.staging / "objects" / hash_to_hex(*entry.object_hash);
  // The running executable itself, not a link to it: a link in its place is replaced.
  struct stat st {};
  // A link has to be told apart first, because the canonical path below would resolve it to the
  // running executable and make the two look the same.
  const bool is_link = ::fstatat(folder, place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  // `running_exe` has to be canonical as well, or the comparison fails and the file is installed
  // like any other.
  if (running_exe && !is_link && canonical_or_given(safe_join(config.root, entry.path)) == *running_exe) {
    // The order matters: the object gets data of its own first, otherwise setting its execute bits
    // would also change a file in the tree that is linked to it.
    if (auto own = unshare_store_object(stored); !own) return std::unexpected(io_error(own.error()));
    if (auto bits = set_exec_bits(stored, entry.exec); !bits) return std::unexpected(io_error(bits.error()));
    if (auto replaced = self_replace(*running_exe, stored); !replaced) return std::unexpected(replaced.error());
    return {};
  }
  return install_object_at(folder, place->name, stored, entry.exec);
}

// The size is compared first because it costs one stat, while the hash reads the whole file. Links
// are followed, and a file that cannot be read counts as not matching.
bool verify_file_hash(const fs::path& path, std::optional<std::uint64_t> size, const Hash& hash) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size && *size != static_cast<std::uint64_t>(st.st_size)) return false;
  auto got = hash_file(path);
  return got && *got == hash;
}

// "/x/Foo.app/Contents/foo" gives "/x/Foo.app". The search goes upwards from `path` itself, so
// with one such folder inside another the inner one is returned.
std::optional<fs::path> find_app_dir(const fs::path& path) {
  for (fs::path at = path; !at.empty(); at = at.parent_path()) {
    if (at.extension() == ".app") return at;
    // The parent of "/" is "/" again, so an absolute path would loop forever without this; a
    // relative one ends when its parent is empty.
    if (at == at.parent_path()) break;
  }
  return std::nullopt;
}

}  // namespace update_client
