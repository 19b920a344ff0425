#include "game-launcher/child_registry.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

namespace game_launcher {

ChildRegistry::Locked ChildRegistry::lock() { return Locked{std::unique_lock(mutex_), map_}; }

void spawn_registered_child(ChildRegistry& registry, const std::string& key, ChildRecord child) {
  auto locked = registry_lock(registry);
  locked.map[key].push_back(child);
}

bool reap_children(ChildRecord& child) {
  if (child.collected) return false;
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(child.pid, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc == child.pid) {
    child.status = status;
    child.collected = true;
    return false;
  }
  return true;  // still running, or the question failed: keep it for a later pass
}

void reap_registry(ChildRegistry& registry) {
  auto locked = registry_lock(registry);
  for (auto it = locked.map.begin(); it != locked.map.end();) {
    auto& children = it->second;
    std::erase_if(children, [](ChildRecord& child) { return !reap_children(child); });
    it = children.empty() ? locked.map.erase(it) : std::next(it);
  }
}

bool registry_has_child(ChildRegistry& registry, const std::string& key, pid_t pid) {
  auto locked = registry_lock(registry);
  const auto found = locked.map.find(key);
  if (found == locked.map.end()) return false;
  return std::ranges::any_of(found->second, [pid](const ChildRecord& child) { return child.pid == pid; });
}

}  // namespace game_launcher
