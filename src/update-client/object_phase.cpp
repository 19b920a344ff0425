#include "update-client/object_phase.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <limits>

#include "platform/unique_fd.hpp"
#include "update-client/entry_apply.hpp"

namespace update_client {

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Copies a file into the store as `stored`: to a temporary beside it, synced, then renamed
// into place. With `object`, the copy is hashed on the way and kept only when it is that
// object (EILSEQ otherwise), so a file that changes while it is copied never enters the store.
std::expected<void, std::error_code> copy_into_store(const fs::path& from, const fs::path& stored,
                                                     const NeededObject* object) {
  const fs::path temporary = temp_name(stored);
  auto out = create_temporary(temporary);
  if (!out) return std::unexpected(out.error());
  Hasher hasher;
  auto copied = copy_file_into(out->get(), from, object != nullptr ? &hasher : nullptr);
  std::error_code failure;
  if (!copied) {
    failure = copied.error();
  } else if (object != nullptr && (hasher.finalize() != object->hash || (object->size && *object->size != *copied))) {
    failure = std::make_error_code(std::errc::illegal_byte_sequence);
  } else if (::fchmod(out->get(), 0644) != 0 || ::fsync(out->get()) != 0) {
    failure = last_error();
  }
  out->reset();
  if (!failure) {
    auto renamed = rename_over(temporary, stored);
    if (renamed) return {};
    failure = renamed.error();
  }
  (void)::unlink(temporary.c_str());
  return std::unexpected(failure);
}

// The file one download is written into as it arrives.
struct Landing {
  fs::path temporary;
  platform::UniqueFd fd;
  std::optional<std::size_t> dest;  // the index in the object's dests whose temporary it is; none: the store's own
};

// The temporary of the object's first destination written ahead, when the tree takes it;
// else a temporary beside the store object (the tree's own refusal then shows where the
// entry is applied).
std::expected<Landing, std::error_code> open_landing(const NeededObject& object, const std::vector<char>& ahead,
                                                     const fs::path& stored, WrittenAhead& tree) {
  for (std::size_t d = 0; d < object.dests.size(); ++d) {
    if (!ahead[object.actions[d]]) continue;
    const fs::path& destination = object.dests[d];
    if (tree.make_folder(destination.parent_path())) {
      fs::path temporary = temp_name(destination);
      if (auto fd = create_temporary(temporary)) return Landing{std::move(temporary), std::move(*fd), d};
    }
    break;
  }
  fs::path temporary = temp_name(stored);
  auto fd = create_temporary(temporary);
  if (!fd) return std::unexpected(fd.error());
  return Landing{std::move(temporary), std::move(*fd), std::nullopt};
}

// A verified landing kept: in the tree, with its destination's mode and a store name of its
// own (a link, or a synced copy where the link fails); in the store, synced and renamed into
// place.
std::expected<void, std::error_code> keep_landing(Landing& landing, const NeededObject& object, const fs::path& stored,
                                                  WrittenAhead& tree) {
  if (!landing.dest) {
    if (::fsync(landing.fd.get()) != 0) return std::unexpected(last_error());
    landing.fd.reset();
    return rename_over(landing.temporary, stored);
  }
  if (object.exec[*landing.dest]) {
    if (auto bits = set_exec_bits(landing.fd.get(), true); !bits) return bits;
  }
  start_writeback(landing.fd.get());
  landing.fd.reset();
  if (!link_into_store(landing.temporary, stored)) {
    if (auto copied = copy_into_store(landing.temporary, stored, nullptr); !copied) return copied;
  }
  tree.add(object.actions[*landing.dest], landing.temporary);
  return {};
}

// "1234 bytes", with the size in the largest binary unit beside it from 1 KiB on.
std::string size_text(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  for (; value >= 1024 && unit + 1 < std::size(kUnits); ++unit) value /= 1024;
  return fmt::format("{} bytes ({:.1f} {})", bytes, value, kUnits[unit]);
}

struct FreeSpace {
  dev_t device;
  std::uint64_t bytes;  // what an unprivileged writer may still use
};

// The free space of the file system a folder is (or will be made) on: that of the nearest
// folder that exists.
std::optional<FreeSpace> free_space(fs::path folder) {
  struct stat st {};
  while (::stat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT || folder == "." || !folder.has_relative_path()) return std::nullopt;
    folder = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
  }
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  return FreeSpace{st.st_dev, static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize};
}

}  // namespace

std::expected<void, UpdateError> check_room(const std::vector<NeededObject>& needed,
                                            const std::unordered_set<std::string>& in_store,
                                            std::uint64_t max_object_bytes, const fs::path& root,
                                            const fs::path& staging) {
  std::uint64_t to_fetch = 0;
  for (const NeededObject& object : needed) {
    const std::uint64_t size = object.size.value_or(0);
    if (size > max_object_bytes) {
      return std::unexpected(DecodeError{fmt::format("entry `{}` declares {} bytes, above the limit of {} bytes for one object",
                                                     object.name, size, max_object_bytes)});
    }
    if (in_store.contains(hash_to_hex(object.hash))) continue;
    to_fetch = size > std::numeric_limits<std::uint64_t>::max() - to_fetch ? std::numeric_limits<std::uint64_t>::max()
                                                                             : to_fetch + size;
  }
  if (to_fetch == 0) return {};
  // A download lands beside its destination and the store links to it; across file systems
  // the store keeps a copy of its own.
  auto no_room = [&](const fs::path& folder, std::uint64_t free) -> std::unexpected<UpdateError> {
    return std::unexpected<UpdateError>(io_error(
        std::make_error_code(std::errc::no_space_on_device),
        fmt::format("not enough free space for the update: its downloads need {}, and the file system of {} has {} free",
                    size_text(to_fetch), folder.string(), size_text(free))));
  };
  const std::optional<FreeSpace> tree = free_space(root);
  if (tree && to_fetch > tree->bytes) return no_room(root, tree->bytes);
  const std::optional<FreeSpace> store = free_space(staging);
  const bool store_apart = store && !(tree && tree->device == store->device);
  if (store_apart && to_fetch > store->bytes) return no_room(staging, store->bytes);
  return {};
}

std::expected<void, std::error_code> WrittenAhead::make_folder(const fs::path& folder) {
  if (folder.empty() || ready_folders_.contains(folder.native())) return {};
  bool made = ::mkdir(folder.c_str(), 0777) == 0;
  if (!made && errno == ENOENT && folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto parent = make_folder(folder.parent_path()); !parent) return parent;
    made = ::mkdir(folder.c_str(), 0777) == 0;
  }
  if (made) {
    // The outermost folder made holds every later one; undo removes it with all it holds.
    if (!made_folders_.contains(folder.parent_path().native())) new_folders_.push_back(folder);
    made_folders_.insert(folder.native());
  } else {
    if (errno != EEXIST) return std::unexpected(last_error());
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::unexpected(last_error());
    if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  ready_folders_.insert(folder.native());
  return {};
}

void WrittenAhead::add(std::size_t action, fs::path temporary) {
  written_[action] = true;
  temporaries_.push_back(std::move(temporary));
}

void WrittenAhead::undo() {
  for (const fs::path& temporary : temporaries_) (void)::unlink(temporary.c_str());
  for (auto it = new_folders_.rbegin(); it != new_folders_.rend(); ++it) {
    std::error_code ec;
    fs::remove_all(*it, ec);
  }
}

bool seed_from_tree(const fs::path& from, const fs::path& stored, const NeededObject& object) {
  return copy_into_store(from, stored, &object).has_value();
}

std::expected<void, UpdateError> fetch_object(UpdateSource& source, const NeededObject& object,
                                              const std::vector<char>& ahead, const fs::path& stored,
                                              WrittenAhead& tree, const std::function<void(std::uint64_t)>& received) {
  auto landing = open_landing(object, ahead, stored, tree);
  if (!landing) return std::unexpected(io_error(landing.error()));
  auto abandon = [&](UpdateError error) -> std::unexpected<UpdateError> {
    landing->fd.reset();
    (void)::unlink(landing->temporary.c_str());
    return std::unexpected(std::move(error));
  };
  Hasher hasher;
  std::error_code write_failure;
  auto fetched = source.fetch_object(object.hash, object.size, [&](std::span<const std::uint8_t> piece) {
    if ((write_failure = write_all(landing->fd.get(), piece))) return false;
    hasher.update(piece);
    received(piece.size());
    return true;
  });
  if (write_failure) return abandon(io_error(write_failure));
  if (!fetched) return abandon(fetched.error());
  const Hash got = hasher.finalize();
  if (got != object.hash) return abandon(HashMismatchError{object.hash, got});
  if (auto kept = keep_landing(*landing, object, stored, tree); !kept) return abandon(io_error(kept.error()));
  return {};
}

}  // namespace update_client
