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
#include "platform/unique_fd.hpp"
#include "update-client/entry_apply.hpp"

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

struct NeededObject {
  std::optional<std::uint64_t> size;
  std::string name;
  std::vector<fs::path> dests;
  std::vector<std::size_t> actions;  // the plan's index of each of `dests`
  Hash hash{};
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
  if (removed.empty()) return true;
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
  std::vector<std::string> wanted_normal;
  for (const Entry& e : wanted.entries) {
    wanted_paths.insert(e.path);
    wanted_normal.push_back(normalise_entry_path(e.path));
  }
  for (const Entry& e : installed->entries) {
    if (e.policy != EntryPolicy::Replace || wanted_paths.contains(e.path)) continue;
    // A removal never takes away what this run installs: "a//b" is the same file as "a/b",
    // and removing a folder of a new entry would delete the entry; the tree's own root is
    // never removed.
    std::string normal = normalise_entry_path(e.path);
    bool keep = std::any_of(wanted_normal.begin(), wanted_normal.end(),
                            [&](const std::string& kept) { return covers(normal, kept); });
    if (normal.empty() || keep) continue;
    plan.push_back({PlannedAction::Kind::Remove, {}, e.path});
  }
  return plan;
}

std::error_code write_empty_file(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  return fd ? std::error_code() : std::error_code(errno, std::generic_category());
}

std::error_code write_synced(const fs::path& path, std::string_view text) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return std::error_code(errno, std::generic_category());
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::error_code(errno, std::generic_category());
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

// Seeds the store from a copy already in the tree. The copy is hashed while it is copied,
// so a file that changes between a check and the copy never enters the store.
bool seed_from_tree(const fs::path& from, const fs::path& stored, const NeededObject& object) {
  fs::path temporary = temp_name(stored);
  platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  platform::UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!out) return false;
  Hasher hasher;
  std::uint64_t total = 0;
  std::vector<std::uint8_t> buffer(64 * 1024);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    hasher.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  ok = ok && ::fsync(out.get()) == 0 && hasher.finalize() == object.hash && (!object.size || *object.size == total);
  out.reset();
  if (ok) ok = ::chmod(temporary.c_str(), 0644) == 0 && rename_over(temporary, stored).has_value();
  if (!ok) (void)::unlink(temporary.c_str());
  return ok;
}

// The file entries whose content is written beside their destination ahead of the tree
// changes, so that each file is written once and one sync covers them all (see
// write_temporary): a file at a path no other action of the plan names, under folders no
// action replaces or removes, not reached through a symlink, and not the running executable.
// The rest are applied one entry at a time, as apply_entry does.
std::vector<char> choose_written_ahead(const UpdaterConfig& config, const std::vector<PlannedAction>& plan,
                                       const std::optional<fs::path>& exe) {
  std::vector<std::string> normal(plan.size());
  std::unordered_map<std::string, std::size_t> named;  // how many actions name each path
  std::unordered_set<std::string> replaced;            // paths an action writes or removes, folders aside
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const PlannedAction& action = plan[i];
    const bool remove = action.kind == PlannedAction::Kind::Remove;
    normal[i] = normalise_entry_path(remove ? action.path : action.entry.path);
    ++named[normal[i]];
    if (remove || action.entry.kind != EntryKind::Dir) replaced.insert(normal[i]);
  }
  std::vector<char> ahead(plan.size(), 0);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const PlannedAction& action = plan[i];
    if (action.kind == PlannedAction::Kind::Remove) continue;
    const Entry& e = action.entry;
    if (e.kind != EntryKind::File || !e.object_hash || normal[i].empty() || named[normal[i]] != 1) continue;
    bool folder_replaced = false;
    for (std::size_t slash = normal[i].find('/'); slash != std::string::npos && !folder_replaced;
         slash = normal[i].find('/', slash + 1)) {
      folder_replaced = replaced.contains(normal[i].substr(0, slash));
    }
    if (folder_replaced || symlink_component(config.root, e.path)) continue;
    const fs::path destination = safe_join(config.root, e.path);
    if (action.kind == PlannedAction::Kind::CreateOnly && path_exists(destination)) continue;
    if (exe && canonical_or_given(destination) == *exe) continue;
    ahead[i] = 1;
  }
  return ahead;
}

// What the object phase put in the tree ahead of the tree changes: temporaries (plan index by
// plan index) and the folders made for them, so that a run failing before the tree changes
// leaves the tree as it found it.
struct WrittenAhead {
  std::vector<char> written;          // by plan index: its temporary holds the file
  std::vector<fs::path> temporaries;
  std::vector<fs::path> new_folders;  // the outermost folders made, each with all it holds

  explicit WrittenAhead(std::size_t actions) : written(actions, 0) {}

  // The destination's folder, made where missing; its outermost new folder is noted.
  bool make_folder(const fs::path& folder) {
    fs::path outermost;
    for (fs::path at = folder; !at.empty() && !path_exists(at); at = at.parent_path()) {
      outermost = at;
      if (at == at.parent_path()) break;
    }
    if (!ensure_dir(folder)) return false;
    if (!outermost.empty()) new_folders.push_back(std::move(outermost));
    return true;
  }
  void undo() {
    for (const fs::path& temporary : temporaries) (void)::unlink(temporary.c_str());
    for (auto it = new_folders.rbegin(); it != new_folders.rend(); ++it) {
      std::error_code ec;
      fs::remove_all(*it, ec);
    }
  }
};

// Keeps a downloaded object: written once, at the temporary of its first destination written
// ahead, and linked into the store from there; where there is no such destination, or the
// tree refuses the write or the link, it is stored on its own as before (the tree's own
// failure then shows where the entry is applied).
std::expected<void, UpdateError> keep_object(const NeededObject& object, const std::vector<char>& ahead,
                                             const fs::path& stored, std::span<const std::uint8_t> body,
                                             WrittenAhead& tree) {
  for (std::size_t d = 0; d < object.dests.size(); ++d) {
    if (!ahead[object.actions[d]]) continue;
    const fs::path& destination = object.dests[d];
    const fs::path temporary = temp_name(destination);
    if (tree.make_folder(destination.parent_path()) && write_temporary(temporary, body) &&
        link_into_store(temporary, stored)) {
      tree.written[object.actions[d]] = 1;
      tree.temporaries.push_back(temporary);
      return {};
    }
    (void)::unlink(temporary.c_str());
    break;
  }
  if (auto placed = install_object(stored, body, false); !placed) return std::unexpected(placed.error());
  return {};
}

// The tree changes, in three passes: every file written ahead gets its temporary (copied from
// the store where the download did not already put it there) and its mode; one sync makes
// them durable; then the plan runs in order, a file written ahead taking its place by a
// rename and every other action applied as before.
std::expected<void, UpdateError> change_tree(const UpdaterConfig& config, const std::vector<PlannedAction>& plan,
                                             const std::vector<char>& ahead, const std::vector<char>& written,
                                             const std::optional<fs::path>& exe) {
  const fs::path objects = config.staging / "objects";
  std::vector<char> ready(plan.size(), 0);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (!ahead[i]) continue;
    const Entry& e = plan[i].entry;
    const fs::path destination = safe_join(config.root, e.path);
    const fs::path temporary = temp_name(destination);
    if (!written[i]) {
      if (auto made = ensure_dir(destination.parent_path()); !made) return std::unexpected(io_error(made.error()));
      auto bytes = read_store_object(objects / hash_to_hex(*e.object_hash));
      if (!bytes) return std::unexpected(io_error(bytes.error()));
      if (auto put = write_temporary(temporary, as_byte_span(*bytes)); !put) return std::unexpected(io_error(put.error()));
    }
    if (auto bits = set_exec_bits(temporary, e.exec); !bits) return std::unexpected(io_error(bits.error()));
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
      done = publish_temporary(temp_name(destination), destination);
    } else {
      switch (action.kind) {
        case PlannedAction::Kind::Remove:
          // What lies behind a symlink in the tree is not the release's to delete.
          if (!symlink_component(config.root, action.path)) done = remove_any(safe_join(config.root, action.path));
          break;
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
    return UpdateReport{*target, *links, previous, true, false};
  }

  auto wanted = config.source->manifest(config.platform, *target);
  if (!wanted) return error_exit(wanted.error());
  std::vector<PlannedAction> plan = make_plan(*wanted, installed);

  const fs::path objects = config.staging / "objects";
  if (auto made = ensure_dir(config.state); !made) return error_exit(io_error(made.error()));
  if (std::error_code ec = write_empty_file(marker)) return error_exit(io_error(ec));
  if (auto made = ensure_dir(objects); !made) return error_exit(io_error(made.error()));

  std::optional<fs::path> exe;
  if (config.running_exe) exe = canonical_or_given(*config.running_exe);
  const std::vector<char> ahead = choose_written_ahead(config, plan, exe);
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
    if (action.kind == PlannedAction::Kind::CreateOnly && path_exists(destination)) continue;
    if (e.kind != EntryKind::File || !e.object_hash) continue;
    std::string hex = hash_to_hex(*e.object_hash);
    auto [it, inserted] = index.emplace(hex, needed.size());
    if (inserted) needed.push_back(NeededObject{e.size, e.path, {}, {}, *e.object_hash});
    needed[it->second].dests.push_back(std::move(destination));
    needed[it->second].actions.push_back(i);
  }
  ProgressCounts counts;
  counts.objects_total = needed.size();
  for (const NeededObject& o : needed) counts.bytes_total = add_sat(counts.bytes_total, o.size.value_or(0));

  for (const NeededObject& object : needed) {
    const fs::path stored = objects / hash_to_hex(object.hash);
    const std::uint64_t size = object.size.value_or(0);
    counts.name = object.name;
    if (verify_file_hash(stored, object.size, object.hash)) {
      counts.bytes_done = add_sat(counts.bytes_done, size);
      counts.objects_done = add_sat(counts.objects_done, 1);
      send(Verifying{counts});
      continue;
    }
    auto seed = std::find_if(object.dests.begin(), object.dests.end(),
                             [&](const fs::path& d) { return verify_file_hash(d, object.size, object.hash); });
    if (seed != object.dests.end() && seed_from_tree(*seed, stored, object)) {
      counts.bytes_done = add_sat(counts.bytes_done, size);
      counts.objects_done = add_sat(counts.objects_done, 1);
      send(Verifying{counts});
      continue;
    }
    const std::uint64_t before = counts.bytes_done;
    std::uint64_t received = 0;
    auto body = config.source->object_with_progress(object.hash, object.size, [&](std::uint64_t n) {
      received = add_sat(received, n);
      counts.bytes_done = add_sat(before, received);
      send(Downloading{counts});
    });
    if (!body) return object_phase_exit(body.error());
    Hash got = hash_bytes(std::span<const std::uint8_t>(*body));
    if (got != object.hash) return object_phase_exit(HashMismatchError{object.hash, got});
    if (auto kept = keep_object(object, ahead, stored, *body, written_ahead); !kept) {
      return object_phase_exit(kept.error());
    }
    counts.bytes_done = add_sat(before, std::max(received, size));
    counts.objects_done = add_sat(counts.objects_done, 1);
    send(Downloading{counts});
  }

  // Tree changes.
  repair = *wanted;
  send(Applying{});
  if (auto changed = change_tree(config, plan, ahead, written_ahead.written, exe); !changed) {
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
  if (std::error_code ec = write_synced(record_tmp, *json)) return error_exit(io_error(ec));
  if (::rename(record_tmp.c_str(), record.c_str()) != 0) return error_exit(io_error(errno));

  sweep_leftovers(config, marker);

  bool self_updated = false;
  if (config.running_exe) {
    const fs::path running = canonical_or_given(*config.running_exe);
    for (const PlannedAction& action : plan) {
      if (action.kind == PlannedAction::Kind::Remove) continue;
      if (canonical_or_given(safe_join(config.root, action.entry.path)) == running) {
        self_updated = true;
        break;
      }
    }
  }
  send(Finished{});
  return UpdateReport{*target, add_sat(plan.size(), *links), previous, false, self_updated};
}

}  // namespace update_client
