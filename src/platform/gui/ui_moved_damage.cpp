// The damage of a frame in which one window scrolled: which of its pixels can be copied from
// where they were, and what is left to draw (see ui_damage.hpp).
#include "platform/gui/ui_damage_parts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace platform::gui::damage_parts {
namespace {

// What is drawn anew is gathered in tiles of this many pixels a side.
constexpr int kTile = 8;
// Each rectangle drawn anew costs a pass over all triangles: two rectangles are drawn as their
// bounds when that adds less than this share of the framebuffer.
constexpr long kMergeSlackPerMille = 10;
// Above this share of the framebuffer left to draw, copying saves too little.
constexpr double kMostToDraw = 0.6;

PixelRect intersect(const PixelRect& a, const PixelRect& b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}
PixelRect shifted(const PixelRect& r, int dx, int dy) { return {r.x0 + dx, r.y0 + dy, r.x1 + dx, r.y1 + dy}; }

// The pixels a command with this clip can touch: a multisampled drawing reaches a little past
// its scissor's edge (Mesa's llvmpipe gives the column left of it and the row above it some
// samples); a pixel all round is taken.
PixelRect reach(const DrawSnapshot& frame, const ImVec4& clip) {
  const PixelRect r = clip_pixels(clip, frame.display_pos, frame.scale, frame.height_px);
  return r.empty() ? r : PixelRect{r.x0 - 1, r.y0 - 1, r.x1 + 1, r.y1 + 1};
}

long area(const PixelRect& r) { return r.empty() ? 0 : static_cast<long>(r.x1 - r.x0) * (r.y1 - r.y0); }
PixelRect united(const PixelRect& a, const PixelRect& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// Joins rectangles whose bounds add fewer than `slack` pixels, the cheapest first.
void merge_close(std::vector<PixelRect>& rects, long slack) {
  for (;;) {
    long best = slack;
    std::size_t a = 0, b = 0;
    for (std::size_t i = 0; i < rects.size(); ++i)
      for (std::size_t j = i + 1; j < rects.size(); ++j) {
        const long added = area(united(rects[i], rects[j])) - area(rects[i]) - area(rects[j]) +
                           area(intersect(rects[i], rects[j]));
        if (added < best) best = added, a = i, b = j;
      }
    if (a == b) return;
    rects[a] = united(rects[a], rects[b]);
    rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(b));
  }
}

// The framebuffer's tiles that are drawn anew.
class TileMask {
 public:
  TileMask(int width, int height)
      : width_(width), height_(height), columns_((width + kTile - 1) / kTile), rows_((height + kTile - 1) / kTile),
        marked_(static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_)) {}

  void add(const PixelRect& rect) {
    const PixelRect r = intersect(rect, {0, 0, width_, height_});
    if (r.empty()) return;
    for (int row = r.y0 / kTile; row <= (r.y1 - 1) / kTile; ++row)
      for (int column = r.x0 / kTile; column <= (r.x1 - 1) / kTile; ++column) marked_[index(column, row)] = true;
  }
  // `rect` but for what lies in `inside`.
  void add_outside(const PixelRect& rect, const PixelRect& inside) {
    const PixelRect in = intersect(rect, inside);
    if (in.empty()) return add(rect);
    add({rect.x0, rect.y0, rect.x1, in.y0});
    add({rect.x0, in.y1, rect.x1, rect.y1});
    add({rect.x0, in.y0, in.x0, in.y1});
    add({in.x1, in.y0, rect.x1, in.y1});
  }

  double marked_share() const {
    return marked_.empty() ? 0.0
                           : static_cast<double>(std::count(marked_.begin(), marked_.end(), true)) /
                                 static_cast<double>(marked_.size());
  }

  // The marked tiles as rectangles: the runs of each row of tiles, a run that goes on in the
  // rows below taken with them.
  std::vector<PixelRect> rects() const {
    std::vector<PixelRect> done, open;
    for (int row = 0; row <= rows_; ++row) {
      std::vector<PixelRect> runs;
      for (int column = 0; row < rows_ && column < columns_;) {
        if (!marked_[index(column, row)]) {
          ++column;
          continue;
        }
        const int first = column;
        while (column < columns_ && marked_[index(column, row)]) ++column;
        runs.push_back({first * kTile, row * kTile, std::min(column * kTile, width_), std::min((row + 1) * kTile, height_)});
      }
      std::vector<PixelRect> still_open;
      for (const PixelRect& r : open) {
        const auto next = std::find_if(runs.begin(), runs.end(),
                                       [&](const PixelRect& run) { return run.x0 == r.x0 && run.x1 == r.x1; });
        if (next == runs.end()) {
          done.push_back(r);
          continue;
        }
        still_open.push_back({r.x0, r.y0, r.x1, next->y1});
        runs.erase(next);
      }
      still_open.insert(still_open.end(), runs.begin(), runs.end());
      open = std::move(still_open);
    }
    merge_close(done, static_cast<long>(width_) * height_ * kMergeSlackPerMille / 1000);
    return done;
  }

 private:
  std::size_t index(int column, int row) const {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(columns_) + static_cast<std::size_t>(column);
  }
  int width_, height_, columns_, rows_;
  std::vector<bool> marked_;
};

// One triangle of a frame as it reaches the moved pixels.
struct Triangle {
  const DrawSnapshot::List* list;
  const DrawSnapshot::Command* command;
  std::size_t index;  // the first of its three indices
  PixelRect clip;     // what its command's clip lets it reach within the moved pixels (in the
                      // later frame's place)
  PixelRect bounds;   // the pixels it may touch there
  std::uint64_t hash = 0;
  std::uint32_t order = 0;  // in the frame's drawing order

  const ImDrawVert& vertex(int corner) const {
    return list->vertices[command->vertex_offset + list->indices[index + static_cast<std::size_t>(corner)]];
  }
};

std::uint64_t mix(std::uint64_t hash, std::uint64_t value) {
  hash = (hash ^ value) * 0x9E3779B97F4A7C15ull;
  return hash ^ (hash >> 29);
}
// A place on a grid of kNear: a vertex and its moved copy land on the same point but where
// they straddle a line of it (and are then drawn anew).
constexpr double kNear = 1.0 / 1024;
// Rounded by adding a half and cutting off (the library's llround costs a call a value).
std::int64_t nearest(double v) {
  const double up = v + 0.5;
  const auto i = static_cast<std::int64_t>(up);
  return up < static_cast<double>(i) ? i - 1 : i;
}
std::int64_t grid(double v) { return nearest(v / kNear); }
// How near texture coordinates must be, which the toolkit works out from a vertex's place for
// a picture or a gradient: a hundredth of a texel of a 1,024-texel texture.
constexpr double kNearUv = 1.0 / 102400;

// Whole numbers below and above `v` without the library's calls (a frame has thousands).
int floor_of(double v) {
  const auto i = static_cast<int>(v);
  return v < i ? i - 1 : i;
}
int ceil_of(double v) {
  const auto i = static_cast<int>(v);
  return v > i ? i + 1 : i;
}

// The triangles of `frame` that reach `area` once moved by `shift` (points) and `dx`, `dy`
// (pixels), hashed as they would stand in the later frame. False when an index is out of range
// or a place is not finite.
bool triangles_reaching(const DrawSnapshot& frame, const PixelRect& area, ImVec2 shift, int dx, int dy,
                        std::vector<Triangle>& out) {
  std::uint32_t order = 0;
  const double ox = frame.display_pos.x, oy = frame.display_pos.y, sx = frame.scale.x, sy = frame.scale.y;
  for (const DrawSnapshot::List& list : frame.lists) {
    for (const DrawSnapshot::Command& cmd : list.commands) {
      const std::size_t end = std::size_t{cmd.index_offset} + cmd.count;
      if (end > list.indices.size() || cmd.count % 3 != 0) return false;
      const PixelRect clip = intersect(shifted(reach(frame, cmd.clip), dx, dy), area);
      if (clip.empty()) {
        order += cmd.count / 3;
        continue;
      }
      for (std::size_t k = cmd.index_offset; k < end; k += 3, ++order) {
        const ImDrawVert* corners[3];
        double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        for (int c = 0; c < 3; ++c) {
          const std::size_t v = std::size_t{cmd.vertex_offset} + list.indices[k + static_cast<std::size_t>(c)];
          if (v >= list.vertices.size()) return false;
          corners[c] = &list.vertices[v];
          const double x = corners[c]->pos.x, y = corners[c]->pos.y;
          if (c == 0 || x < x0) x0 = x;
          if (c == 0 || x > x1) x1 = x;
          if (c == 0 || y < y0) y0 = y;
          if (c == 0 || y > y1) y1 = y;
        }
        if (!std::isfinite(x0 + x1 + y0 + y1)) return false;
        // In pixels with the margin of bounds_pixels, where the later frame has them.
        const PixelRect bounds = intersect(
            {floor_of((x0 - ox) * sx) - 2 + dx, floor_of((y0 - oy) * sy) - 2 + dy, ceil_of((x1 - ox) * sx) + 2 + dx,
             ceil_of((y1 - oy) * sy) + 2 + dy},
            clip);
        if (bounds.empty()) continue;
        // The places (as they stand in the later frame) and colours; the rest is compared when
        // two hashes meet.
        std::uint64_t h = reinterpret_cast<std::uintptr_t>(cmd.texture);
        for (const ImDrawVert* v : corners) {
          const auto x = static_cast<std::uint64_t>(grid(static_cast<double>(v->pos.x) + shift.x));
          const auto y = static_cast<std::uint64_t>(grid(static_cast<double>(v->pos.y) + shift.y));
          h = mix(h, (x << 40) ^ (y << 16) ^ v->col);
        }
        out.push_back({&list, &cmd, k, clip, bounds, h, order});
      }
    }
  }
  return true;
}

// Whether `after` is `before` moved by `shift`: the same texture, clip and vertices but for
// their places, which differ by the shift to within kNear. (A sum of floats is rounded, so the
// same item scrolled can stand off its exact place by a unit in the last place.)
bool same_moved(const Triangle& before, const Triangle& after, ImVec2 shift) {
  if (before.command->texture != after.command->texture || before.clip != after.clip) return false;
  for (int corner = 0; corner < 3; ++corner) {
    const ImDrawVert& b = before.vertex(corner);
    const ImDrawVert& a = after.vertex(corner);
    if (std::abs(static_cast<double>(a.pos.x) - b.pos.x - shift.x) > kNear ||
        std::abs(static_cast<double>(a.pos.y) - b.pos.y - shift.y) > kNear ||
        std::abs(static_cast<double>(a.uv.x) - b.uv.x) > kNearUv || std::abs(static_cast<double>(a.uv.y) - b.uv.y) > kNearUv ||
        a.col != b.col)
      return false;
  }
  return true;
}

// What the clips of a list's commands let it reach.
PixelRect reach_of(const DrawSnapshot& frame, const DrawSnapshot::List& list) {
  PixelRect all;
  for (const DrawSnapshot::Command& cmd : list.commands) all = united(all, reach(frame, cmd.clip));
  return all;
}

// The pixels a list draws: each command's triangles within its clip. Nothing when an index is
// out of range.
std::optional<PixelRect> drawn_pixels(const DrawSnapshot& frame, const DrawSnapshot::List& list) {
  PixelRect all;
  for (const DrawSnapshot::Command& cmd : list.commands) {
    const std::size_t end = std::size_t{cmd.index_offset} + cmd.count;
    if (end > list.indices.size()) return std::nullopt;
    Bounds b;
    for (std::size_t k = cmd.index_offset; k < end; ++k) {
      const std::size_t v = std::size_t{cmd.vertex_offset} + list.indices[k];
      if (v >= list.vertices.size()) return std::nullopt;
      b.add(list.vertices[v].pos);
    }
    if (!b.any) continue;
    const auto pixels = bounds_pixels(b, frame);
    if (!pixels) return std::nullopt;
    all = united(all, intersect(*pixels, reach(frame, cmd.clip)));
  }
  return all;
}

bool painted_with(std::span<const ImTextureID> textures, const Triangle& t) {
  return std::find(textures.begin(), textures.end(), t.command->texture) != textures.end();
}

}  // namespace

std::optional<Damage> moved_damage(const DrawSnapshot& before, const DrawSnapshot& after,
                                   std::span<const ImTextureID> changed_textures, const Scrolled& scrolled) {
  const float fdx = scrolled.shift.x * after.scale.x, fdy = scrolled.shift.y * after.scale.y;
  if (!std::isfinite(fdx) || !std::isfinite(fdy) || fdx != std::round(fdx) || fdy != std::round(fdy)) return std::nullopt;
  const int dx = static_cast<int>(fdx), dy = static_cast<int>(fdy);
  if ((dx == 0 && dy == 0) || before.lists.size() != after.lists.size()) return std::nullopt;
  const PixelRect frame{0, 0, after.width_px, after.height_px};
  const PixelRect window = intersect(scrolled.rect, frame);
  const PixelRect moved = intersect(window, shifted(window, dx, dy));
  if (moved.empty()) return std::nullopt;

  TileMask redraw(after.width_px, after.height_px);
  // Outside the moved pixels a pixel stays unless a triangle there changed in place; a list
  // whose triangles come and go (the scrolled window's) counts whole, before and after.
  for (std::size_t n = 0; n < after.lists.size(); ++n) {
    const DrawSnapshot::List& was = before.lists[n];
    const DrawSnapshot::List& is = after.lists[n];
    if (was.source != is.source) return std::nullopt;
    Bounds changed;
    if (!add_changed_triangles(was, is, changed_textures, changed)) {
      const auto drawn_before = drawn_pixels(before, was), drawn_after = drawn_pixels(after, is);
      if (!drawn_before || !drawn_after) return std::nullopt;
      redraw.add_outside(*drawn_before, moved);
      redraw.add_outside(*drawn_after, moved);
      continue;
    }
    if (!changed.any) continue;
    const auto pixels = bounds_pixels(changed, after);
    if (!pixels) return std::nullopt;
    // What the list's clips let it reach (a scrolled list's items out of view are clipped).
    const PixelRect reachable = intersect(*pixels, united(reach_of(before, was), reach_of(after, is)));
    redraw.add_outside(reachable, moved);
  }

  // Within them a pixel is copied unless a triangle reaching it did not move with the shift.
  std::vector<Triangle> earlier, later;
  if (!triangles_reaching(before, moved, scrolled.shift, dx, dy, earlier) ||
      !triangles_reaching(after, moved, {0, 0}, 0, 0, later))
    return std::nullopt;
  // The earlier triangles by hash, each hash's in drawing order.
  struct Key {
    std::uint64_t hash;
    std::uint32_t order, index;
  };
  std::vector<Key> keys(earlier.size());
  for (std::size_t i = 0; i < earlier.size(); ++i)
    keys[i] = {earlier[i].hash, earlier[i].order, static_cast<std::uint32_t>(i)};
  std::sort(keys.begin(), keys.end(),
            [](const Key& a, const Key& b) { return a.hash != b.hash ? a.hash < b.hash : a.order < b.order; });
  std::vector<bool> matched(earlier.size());
  // Each later triangle takes the first equal earlier one drawn after the last one taken, so
  // what moved keeps its drawing order.
  std::int64_t last_taken = -1;
  std::size_t next = 0;  // the earlier triangle after the last one taken, in drawing order
  for (const Triangle& t : later) {
    bool found = false;
    if (!painted_with(changed_textures, t)) {
      // Most triangles follow the one taken last, in both frames: that one is tried first.
      if (next < earlier.size() && earlier[next].hash == t.hash &&
          static_cast<std::int64_t>(earlier[next].order) > last_taken && same_moved(earlier[next], t, scrolled.shift) &&
          !painted_with(changed_textures, earlier[next])) {
        matched[next] = true;
        last_taken = earlier[next].order;
        ++next;
        continue;
      }
      auto it = std::lower_bound(keys.begin(), keys.end(), t.hash, [&](const Key& k, std::uint64_t h) {
        return k.hash < h || (k.hash == h && static_cast<std::int64_t>(k.order) <= last_taken);
      });
      for (; it != keys.end() && it->hash == t.hash; ++it) {
        const Triangle& e = earlier[it->index];
        if (!same_moved(e, t, scrolled.shift) || painted_with(changed_textures, e)) continue;
        matched[it->index] = true;
        last_taken = it->order;
        next = it->index + 1;
        found = true;
        break;
      }
    }
    if (!found) redraw.add(t.bounds);
  }
  for (std::size_t i = 0; i < earlier.size(); ++i)
    if (!matched[i]) redraw.add(earlier[i].bounds);

  if (redraw.marked_share() > kMostToDraw) return std::nullopt;
  Damage damage;
  damage.kind = Damage::Kind::Moved;
  damage.rect = moved;
  damage.dx = dx;
  damage.dy = dy;
  damage.redraw = redraw.rects();
  return damage;
}

}  // namespace platform::gui::damage_parts
