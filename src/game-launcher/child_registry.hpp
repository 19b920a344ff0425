#pragma once
// The programs the launcher started, by registry key, in start order. The launcher never
// stops them; it only collects their exit status so no zombie stays behind, and forgets a key
// with its last child.

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace game_launcher {

struct ChildRecord {
  pid_t pid = -1;
  bool collected = false;
  int status = 0;  // the wait status, once collected
};

using ChildMap = std::map<std::string, std::vector<ChildRecord>>;

class ChildRegistry {
 public:
  // The map, locked for one operation.
  struct Locked {
    std::unique_lock<std::mutex> guard;
    ChildMap& map;
  };
  Locked lock();

 private:
  std::mutex mutex_;
  ChildMap map_;
};

using SharedChildRegistry = std::shared_ptr<ChildRegistry>;

inline ChildRegistry::Locked registry_lock(ChildRegistry& registry) { return registry.lock(); }

// Records an already started child under its key.
void spawn_registered_child(ChildRegistry& registry, const std::string& key, ChildRecord child);

// True while the child may still run; false once it has ended (its status is then collected).
// A failed question keeps the child: true.
bool reap_children(ChildRecord& child);

// One reaping pass: drops ended children and keys left without children.
void reap_registry(ChildRegistry& registry);

// Whether the key still lists a child with this process id (the launch watch).
bool registry_has_child(ChildRegistry& registry, const std::string& key, pid_t pid);

}  // namespace game_launcher
