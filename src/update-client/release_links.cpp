#include "update-client/release_links.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "update-client/path_segments.hpp"

namespace update_client {

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinkHops = 40;
// Segments followed for a whole release, far above what any real one needs: many links that
// each lead through one with a huge target must not keep the check busy for hours.
constexpr std::uint64_t kMaxSteps = std::uint64_t{1} << 22;

std::vector<std::string> segments_of(std::string_view path) {
  const std::vector<std::string_view> segments = path_segments(path);
  return {segments.begin(), segments.end()};
}

std::string joined(const std::vector<std::string>& segments, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) path += '/';
    path += segments[i];
  }
  return path;
}

enum class Resolved { Inside, Leaves, Loops, TooLong };

// The release's link entries as a tree of path segments, so that following a target costs one
// look per segment however long the paths are (a release is not trusted to keep them short).
class LinkResolver {
 public:
  explicit LinkResolver(std::span<const Entry> entries) {
    for (const Entry& e : entries) {
      if (e.kind != EntryKind::Symlink) continue;
      Node* node = &root_;
      for (const std::string& segment : segments_of(e.path)) {
        auto& child = node->children[segment];
        if (!child) child = std::make_unique<Node>();
        node = child.get();
      }
      if (node != &root_) node->target = e.symlink_target.value_or("");  // a later entry wins
    }
  }

  // The link entry that `path` lies below, if any.
  std::optional<std::string> link_above(const std::vector<std::string>& path) const {
    const Node* node = &root_;
    for (std::size_t n = 0; n + 1 < path.size() && node != nullptr; ++n) {
      node = node->find(path[n]);
      if (node != nullptr && node->target) return joined(path, n + 1);
    }
    return std::nullopt;
  }

  // Where the link entry at `path` leads: its target taken from the link's folder, every
  // segment that names one of the release's links replaced by where that link leads.
  std::optional<Resolved> resolve_link(const std::vector<std::string>& path) const {
    std::vector<const Node*> at;  // the node of each segment of where the lookup stands; null off the tree
    const Node* node = &root_;
    for (const std::string& segment : path) {
      node = node != nullptr ? node->find(segment) : nullptr;
      at.push_back(node);
    }
    if (at.empty() || at.back() == nullptr || !at.back()->target) return std::nullopt;
    const std::string& target = *at.back()->target;
    at.pop_back();
    int hops = 0;
    return follow(at, target, hops);
  }

 private:
  struct Node {
    std::unordered_map<std::string, std::unique_ptr<Node>> children;
    std::optional<std::string> target;  // for a link entry's own path

    const Node* find(const std::string& segment) const {
      auto it = children.find(segment);
      return it == children.end() ? nullptr : it->second.get();
    }
  };

  Resolved follow(std::vector<const Node*>& at, const std::string& target, int& hops) const {
    if (target.starts_with('/')) return Resolved::Leaves;
    for (const std::string& segment : segments_of(target)) {
      if (++steps_ > kMaxSteps) return Resolved::TooLong;
      if (segment == "..") {
        if (at.empty()) return Resolved::Leaves;
        at.pop_back();
        continue;
      }
      const Node* folder = at.empty() ? &root_ : at.back();
      const Node* node = folder != nullptr ? folder->find(segment) : nullptr;
      if (node == nullptr || !node->target) {
        at.push_back(node);
        continue;
      }
      if (++hops > kMaxLinkHops) return Resolved::Loops;
      if (Resolved r = follow(at, *node->target, hops); r != Resolved::Inside) return r;
    }
    return Resolved::Inside;
  }

  Node root_;
  mutable std::uint64_t steps_ = 0;
};

}  // namespace

bool symlink_target_stays_inside(std::string_view link_path, std::string_view target) {
  if (target.starts_with('/')) return false;
  std::vector<std::string> at = segments_of(link_path);
  if (!at.empty()) at.pop_back();  // the link's own name
  for (const std::string& segment : segments_of(target)) {
    if (segment != "..") {
      at.push_back(segment);
    } else if (at.empty()) {
      return false;
    } else {
      at.pop_back();
    }
  }
  return true;
}

std::optional<LinkFault> release_link_fault(std::span<const Entry> entries) {
  const LinkResolver links(entries);
  for (const Entry& e : entries) {
    const std::vector<std::string> path = segments_of(e.path);
    if (auto link = links.link_above(path)) {
      return LinkFault{e.path, fmt::format("lies below the symlink entry {}", *link)};
    }
    if (e.kind != EntryKind::Symlink) continue;
    switch (links.resolve_link(path).value_or(Resolved::Inside)) {
      case Resolved::Inside: break;
      case Resolved::Leaves: return LinkFault{e.path, "symlink target leaves the install tree"};
      case Resolved::Loops: return LinkFault{e.path, "symlink target runs round a loop of links"};
      case Resolved::TooLong: return LinkFault{e.path, "the release's links take too long to follow"};
    }
  }
  return std::nullopt;
}

}  // namespace update_client
