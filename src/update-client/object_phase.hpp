#pragma once
// The object phase of an update run: every object the plan writes, fetched once into its
// file (never held whole in memory) and kept in the store, before the tree changes begin.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "update-client/hash.hpp"
#include "update-client/update_error.hpp"
#include "update-client/update_source.hpp"

namespace update_client {

namespace fs = std::filesystem;

struct NeededObject {
  std::optional<std::uint64_t> size;
  std::string name;
  std::vector<fs::path> dests;
  std::vector<std::size_t> actions;  // the plan's index of each of `dests`
  std::vector<bool> exec;            // the execute bits of each of `dests`
  Hash hash{};
};

// What the object phase put in the tree ahead of the tree changes: temporaries (plan index by
// plan index) and the folders made for them, so that a run failing before the tree changes
// leaves the tree as it found it.
class WrittenAhead {
 public:
  explicit WrittenAhead(std::size_t actions) : written_(actions, false) {}

  // The folder, made where missing. Each folder is made or checked once per run; the
  // outermost folders made are noted for undo.
  std::expected<void, std::error_code> make_folder(const fs::path& folder);
  // The plan's action `action` has its file complete at `temporary`.
  void add(std::size_t action, fs::path temporary);
  bool written(std::size_t action) const { return written_[action]; }
  // Deletes every temporary and every folder made.
  void undo();

 private:
  std::vector<bool> written_;
  std::vector<fs::path> temporaries_;
  std::unordered_set<std::string> ready_folders_;  // made or found
  std::unordered_set<std::string> made_folders_;
  std::vector<fs::path> new_folders_;  // the outermost folders made, each with all it holds
};

// Checked before the first object is fetched: every object's declared size is within
// `max_object_bytes` (Decode otherwise), and the objects the store lacks (`in_store` lists its
// names) fit, by their declared sizes, in the free space of the tree's file system and of
// the store's where that is another one (Io "no space" otherwise, naming both figures). A
// free space that cannot be read is not checked.
std::expected<void, UpdateError> check_room(const std::vector<NeededObject>& needed,
                                            const std::unordered_set<std::string>& in_store,
                                            std::uint64_t max_object_bytes, const fs::path& root,
                                            const fs::path& staging);

// Seeds the store from a copy already in the tree. The copy is hashed while it is copied,
// so a file that changes between a check and the copy never enters the store.
bool seed_from_tree(const fs::path& from, const fs::path& stored, const NeededObject& object);

// Fetches an object and keeps it. The body is written as it arrives, and hashed on the way,
// into the temporary of the object's first destination written ahead (`ahead`, by plan
// index), which the store then links to (a copy where the link fails, as across
// filesystems); where there is no such destination or the tree refuses the file, into a
// temporary of the store's own, renamed to `stored` once synced. Nothing reaches the store
// before its hash is checked; on failure the partial file is deleted. `received` is called
// with each piece's length once the piece is on its way to disk.
std::expected<void, UpdateError> fetch_object(UpdateSource& source, const NeededObject& object,
                                              const std::vector<char>& ahead, const fs::path& stored,
                                              WrittenAhead& tree, const std::function<void(std::uint64_t)>& received);

}  // namespace update_client
