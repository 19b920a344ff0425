#include "update-client/update_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "common/atomic_file.hpp"
#include "common/regular_file.hpp"
#include "platform/unique_fd.hpp"
#include "update-client/dropped_entries.hpp"
#include "update-client/entry_apply.hpp"
#include "update-client/object_phase.hpp"
#include "update-client/release_links.hpp"
#include "update-client/tree_folders.hpp"

namespace update_client {

namespace {

constexpr std::size_t kMaxInstalledRecordBytes = 64 * 1024 * 1024;

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

struct PlannedAction {
  enum class Kind { Replace, CreateOnly, Remove };
  Kind kind;
  Entry entry;            // Replace, CreateOnly
  std::string path;       // Remove
};

std::optional<Manifest> read_installed(const fs::path& record) {
  auto text = common::read_file_capped(record, kMaxInstalledRecordBytes);
  if (!text) return std::nullopt;
  auto manifest = parse_manifest(std::string_view(*text));
  if (!manifest || !compute_version_hash(*manifest)) return std::nullopt;
  return std::move(*manifest);
}

bool same_release_entry(const Entry& installed, const Entry& wanted) {
  return installed.exec == wanted.exec && installed.path == wanted.path && installed.kind == wanted.kind &&
         installed.object_hash == wanted.object_hash && installed.size == wanted.size &&
         installed.symlink_target == wanted.symlink_target && installed.policy == EntryPolicy::Replace;
}

// True when `removed` names the same place as `kept` or one of its folders.
bool covers(const std::string& removed, const std::string& kept) {
  return kept == removed || (kept.size() > removed.size() && kept.starts_with(removed) && kept[removed.size()] == '/');
}

std::vector<PlannedAction> make_plan(const Manifest& wanted, const std::optional<Manifest>& installed) {
  std::vector<PlannedAction> plan;
  std::unordered_map<std::string, const Entry*> by_path;
  if (installed) {
    for (const Entry& e : installed->entries) by_path[e.path] = &e;  // a later duplicate wins
  }
  for (const Entry& e : wanted.entries) {
    if (e.policy == EntryPolicy::CreateOnly) {
      plan.push_back({PlannedAction::Kind::CreateOnly, e, {}});
      continue;
    }
    auto it = by_path.find(e.path);
    if (it != by_path.end() && same_release_entry(*it->second, e)) continue;
    plan.push_back({PlannedAction::Kind::Replace, e, {}});
  }
  if (!installed) return plan;
  std::unordered_set<std::string> wanted_paths;
  for (const Entry& e : wanted.entries) wanted_paths.insert(e.path);
  for (const Entry& e : installed->entries) {
    if (e.policy != EntryPolicy::Replace || wanted_paths.contains(e.path)) continue;
    // A removal never takes away what this run installs: removing a folder of a new entry
    // would delete the entry.
    bool keep = std::any_of(wanted.entries.begin(), wanted.entries.end(),
                            [&](const Entry& kept) { return covers(e.path, kept.path); });
    if (keep) continue;
    plan.push_back({PlannedAction::Kind::Remove, {}, e.path});
  }
  return plan;
}

// The state folder's files are opened as regular files only: a FIFO or a link planted there
// is refused at once rather than waited on or written through.
std::error_code write_empty_file(const fs::path& path) {
  auto fd = common::open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  return fd ? std::error_code() : fd.error();
}

std::error_code write_synced(const fs::path& path, std::string_view text) {
  auto fd = common::open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return fd.error();
  if (std::error_code ec = write_all(fd->get(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})) {
    return ec;
  }
  if (::fsync(fd->get()) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

// The names in a folder, read once (none when it cannot be read).
std::unordered_set<std::string> names_in(const fs::path& folder) {
  std::unordered_set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

// Whether the destination resolves to the running executable (canonical, as
// canonical_or_given gives it), resolved only where it could: a path under another name
// resolves there only through a symlink at its end, which can stand there only where its
// folder may hold anything.
bool names_running_exe(const fs::path& destination, const fs::path& exe, bool may_exist) {
  if (destination.filename() != exe.filename()) {
    struct stat st {};
    if (!may_exist || ::lstat(destination.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  }
  return canonical_or_given(destination) == exe;
}

// The file entries whose content is written beside their destination ahead of the tree
// changes, so that each file is written once and one sync covers them all (see
// entry_apply.hpp): a file at a path no other action of the plan names, under folders no
// action replaces or removes, not reached through a symlink, and not the running executable.
// The rest are applied one entry at a time, as apply_entry does.
std::vector<char> choose_written_ahead(const UpdaterConfig& config, const std::vector<PlannedAction>& plan,
                                       const std::optional<fs::path>& exe, TreeFolders& folders) {
  auto path_of = [&](const PlannedAction& action) -> const std::string& {
    return action.kind == PlannedAction::Kind::Remove ? action.path : action.entry.path;
  };
  std::unordered_map<std::string, std::size_t> named;  // how many actions name each path
  std::unordered_set<std::string> replaced;            // paths an action writes or removes, folders aside
  for (const PlannedAction& action : plan) {
    ++named[path_of(action)];
    if (action.kind == PlannedAction::Kind::Remove || action.entry.kind != EntryKind::Dir) {
      replaced.insert(path_of(action));
    }
  }
  std::vector<char> ahead(plan.size(), 0);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const PlannedAction& action = plan[i];
    if (action.kind == PlannedAction::Kind::Remove) continue;
    const Entry& e = action.entry;
    if (e.kind != EntryKind::File || !e.object_hash || named[e.path] != 1) continue;
    bool folder_replaced = false;
    for (std::size_t slash = e.path.find('/'); slash != std::string::npos && !folder_replaced;
         slash = e.path.find('/', slash + 1)) {
      folder_replaced = replaced.contains(e.path.substr(0, slash));
    }
    if (folder_replaced || folders.symlink_on_the_way(e.path)) continue;
    const fs::path destination = safe_join(config.root, e.path);
    if (action.kind == PlannedAction::Kind::CreateOnly && folders.may_hold(e.path) && path_exists(destination)) continue;
    if (exe && names_running_exe(destination, *exe, folders.may_hold(e.path))) continue;
    ahead[i] = 1;
  }
  return ahead;
}

// The tree changes, in three passes: every file written ahead gets its temporary (from the
// store by place_from_store, where the download did not already put it there); one sync
// makes them durable; then the plan runs in order, a file written ahead taking its place by
// a rename and every other action applied as before.
std::expected<void, UpdateError> change_tree(const UpdaterConfig& config, const std::vector<PlannedAction>& plan,
                                             const std::vector<char>& ahead, WrittenAhead& tree,
                                             const std::optional<fs::path>& exe, DroppedEntries& dropped) {
  const fs::path objects = config.staging / "objects";
  std::vector<char> ready(plan.size(), 0);
  const std::optional<mode_t> created_mode = created_file_mode();
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (!ahead[i]) continue;
    if (!tree.written(i)) {
      const Entry& e = plan[i].entry;
      const fs::path destination = safe_join(config.root, e.path);
      if (auto made = tree.make_folder(destination.parent_path()); !made) return std::unexpected(io_error(made.error()));
      auto placed = place_from_store(objects / hash_to_hex(*e.object_hash), temp_name(destination), e.exec, created_mode);
      if (!placed) return std::unexpected(io_error(placed.error()));
    }
    ready[i] = 1;
  }
  if (std::find(ready.begin(), ready.end(), 1) != ready.end()) {
    if (auto synced = sync_filesystem(config.root); !synced) return std::unexpected(io_error(synced.error()));
  }
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const PlannedAction& action = plan[i];
    std::expected<void, UpdateError> done;
    if (ready[i]) {
      const fs::path destination = safe_join(config.root, action.entry.path);
      if (action.kind == PlannedAction::Kind::CreateOnly && path_exists(destination)) {
        (void)::unlink(temp_name(destination).c_str());
        continue;
      }
      done = publish_into_tree(config.root, action.entry.path);
    } else {
      switch (action.kind) {
        case PlannedAction::Kind::Remove: done = dropped.remove(action.path); break;
        case PlannedAction::Kind::Replace: done = apply_entry(config, action.entry, true, exe); break;
        case PlannedAction::Kind::CreateOnly: done = apply_entry(config, action.entry, false, exe); break;
      }
    }
    if (!done) return done;
  }
  return {};
}

bool folder_is_empty_apart_from(const fs::path& folder, const fs::path& state) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory;
  fs::path state_canonical = canonical_or_given(state);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    fs::path child = canonical_or_given(it->path());
    // The state folder (and a folder holding it) may already be there: the launcher takes
    // its lock inside before the first run.
    auto [end, _] = std::mismatch(child.begin(), child.end(), state_canonical.begin(), state_canonical.end());
    if (end != child.end()) return false;
  }
  return true;
}

}  // namespace

bool tree_is_ours(const UpdaterConfig& config) {
  if (path_exists(config.state / kInstalledRecord) || path_exists(config.state / kSweepMarker)) return true;
  if (folder_is_empty_apart_from(config.root, config.state)) return true;
  if (config.running_exe) {
    fs::path exe = canonical_or_given(*config.running_exe);
    fs::path root = canonical_or_given(config.root);
    auto [end, _] = std::mismatch(root.begin(), root.end(), exe.begin(), exe.end());
    if (end == root.end()) return true;
  }
  return false;
}

std::expected<UpdateReport, UpdateError> update_run(const UpdaterConfig& config,
                                                    const std::function<void(ProgressEvent)>& progress) {
  auto send = [&](ProgressEvent event) {
    if (progress) progress(std::move(event));
  };
  send(Started{});
  const fs::path marker = config.state / kSweepMarker;
  const bool ours = tree_is_ours(config);
  if (ours && path_exists(marker)) sweep_leftovers(config, marker);

  std::optional<Manifest> installed = read_installed(config.state / kInstalledRecord);
  std::optional<Manifest> repair = installed;
  auto error_exit = [&](UpdateError error) -> std::unexpected<UpdateError> {
    if (repair) {
      if (auto fixed = ensure_symlinks(config.root, repair->entries); !fixed) return std::unexpected(fixed.error());
    }
    return std::unexpected(std::move(error));
  };

  if (!ours) {
    return std::unexpected(OtherError{fmt::format(
        "{} is not an installed tree of this suite (no installed record, not empty, not the program's folder); "
        "refusing to change it",
        config.root.string())});
  }
  if (!config.source) return error_exit(OtherError{"no update source configured"});

  auto target = config.source->current(config.platform);
  if (!target) return error_exit(target.error());
  std::optional<Hash> previous = installed ? std::optional<Hash>(installed->version_hash) : std::nullopt;

  if (installed && installed->version_hash == *target) {
    auto links = ensure_symlinks(config.root, installed->entries);
    if (!links) return error_exit(links.error());
    send(UpToDate{});
    return UpdateReport{*target, *links, previous, true, false, {}};
  }

  auto wanted = config.source->manifest(config.platform, *target);
  if (!wanted) return error_exit(wanted.error());
  // The manifest reader refuses these already; a source of another kind gets the same rule.
  for (const Entry& e : wanted->entries) {
    if (!entry_path_is_safe(e.path)) return error_exit(DecodeError{fmt::format("unsafe entry path `{}`", e.path)});
  }
  // Nor may its links lead out of the tree, one through another: refused before any change.
  if (auto fault = release_link_fault(wanted->entries)) {
    return error_exit(DecodeError{fmt::format("entry {}: {}", fault->path, fault->text)});
  }
  std::vector<PlannedAction> plan = make_plan(*wanted, installed);

  const fs::path objects = config.staging / "objects";
  if (auto made = ensure_dir(config.state); !made) return error_exit(io_error(made.error()));
  if (std::error_code ec = write_empty_file(marker)) {
    return error_exit(io_error(ec, marker.string() + ": " + ec.message()));
  }
  if (auto made = ensure_dir(objects); !made) return error_exit(io_error(made.error()));

  std::optional<fs::path> exe;
  if (config.running_exe) exe = canonical_or_given(*config.running_exe);
  TreeFolders folders(config.root);
  const std::vector<char> ahead = choose_written_ahead(config, plan, exe, folders);
  WrittenAhead written_ahead(plan.size());
  // Until the tree changes begin, a failure takes back what was written ahead (the store
  // keeps every object fetched).
  auto object_phase_exit = [&](UpdateError error) {
    written_ahead.undo();
    return error_exit(std::move(error));
  };

  // Object phase: every object the plan writes, once, in order of first use.
  std::vector<NeededObject> needed;
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const PlannedAction& action = plan[i];
    if (action.kind == PlannedAction::Kind::Remove) continue;
    const Entry& e = action.entry;
    fs::path destination = safe_join(config.root, e.path);
    if (action.kind == PlannedAction::Kind::CreateOnly && folders.may_hold(e.path) && path_exists(destination)) {
      continue;
    }
    if (e.kind != EntryKind::File || !e.object_hash) continue;
    std::string hex = hash_to_hex(*e.object_hash);
    auto [it, inserted] = index.emplace(hex, needed.size());
    if (inserted) needed.push_back(NeededObject{e.size, e.path, {}, {}, {}, *e.object_hash});
    needed[it->second].dests.push_back(std::move(destination));
    needed[it->second].actions.push_back(i);
    needed[it->second].exec.push_back(e.exec);
  }
  ProgressCounts counts;
  counts.objects_total = needed.size();
  for (const NeededObject& o : needed) counts.bytes_total = add_sat(counts.bytes_total, o.size.value_or(0));

  // One listing of the store rather than a look for each object it may not hold.
  const std::unordered_set<std::string> in_store = names_in(objects);
  if (auto room = check_room(needed, in_store, config.source->max_object_bytes(), config.root, config.staging); !room) {
    return object_phase_exit(room.error());
  }
  for (const NeededObject& object : needed) {
    const std::string hex = hash_to_hex(object.hash);
    const fs::path stored = objects / hex;
    const std::uint64_t size = object.size.value_or(0);
    counts.name = object.name;
    auto verified = [&] {
      counts.bytes_done = add_sat(counts.bytes_done, size);
      counts.objects_done = add_sat(counts.objects_done, 1);
      send(Verifying{counts});
    };
    if (in_store.contains(hex) && verify_file_hash(stored, object.size, object.hash)) {
      verified();
      continue;
    }
    // A copy already in the tree can only stand where its folder was.
    std::optional<std::size_t> seed;
    for (std::size_t d = 0; d < object.dests.size() && !seed; ++d) {
      if (folders.may_hold(plan[object.actions[d]].entry.path) &&
          verify_file_hash(object.dests[d], object.size, object.hash)) {
        seed = d;
      }
    }
    if (seed && seed_from_tree(object.dests[*seed], stored, object)) {
      verified();
      continue;
    }
    const std::uint64_t before = counts.bytes_done;
    std::uint64_t received = 0;
    auto fetched = fetch_object(*config.source, object, ahead, stored, written_ahead, [&](std::uint64_t n) {
      received = add_sat(received, n);
      counts.bytes_done = add_sat(before, received);
      send(Downloading{counts});
    });
    if (!fetched) return object_phase_exit(fetched.error());
    counts.bytes_done = add_sat(before, std::max(received, size));
    counts.objects_done = add_sat(counts.objects_done, 1);
    send(Downloading{counts});
  }

  // Tree changes.
  repair = *wanted;
  send(Applying{});
  DroppedEntries dropped(config.root, installed);
  if (auto changed = change_tree(config, plan, ahead, written_ahead, exe, dropped); !changed) {
    return error_exit(changed.error());
  }
  auto links = ensure_symlinks(config.root, wanted->entries);
  if (!links) return error_exit(links.error());

  // The installed record, replaced whole.
  if (auto made = ensure_dir(config.state); !made) return error_exit(io_error(made.error()));
  auto json = write_manifest_json(*wanted);
  if (!json) return error_exit(DecodeError{json.error()});
  const fs::path record = config.state / kInstalledRecord;
  const fs::path record_tmp = config.state / "installed.json.tmp";
  if (std::error_code ec = write_synced(record_tmp, *json)) {
    return error_exit(io_error(ec, record_tmp.string() + ": " + ec.message()));
  }
  if (::rename(record_tmp.c_str(), record.c_str()) != 0) return error_exit(io_error(errno));

  sweep_leftovers(config, marker);

  bool self_updated = false;
  if (exe) {
    // A file written ahead is a regular file that never resolved to the executable.
    for (std::size_t i = 0; i < plan.size() && !self_updated; ++i) {
      if (plan[i].kind == PlannedAction::Kind::Remove || ahead[i]) continue;
      self_updated = canonical_or_given(safe_join(config.root, plan[i].entry.path)) == *exe;
    }
  }
  send(Finished{});
  return UpdateReport{*target, add_sat(plan.size(), *links), previous, false, self_updated, dropped.kept()};
}

}  // namespace update_client
