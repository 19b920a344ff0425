#include "platform/gui/ui_damage.hpp"

#include "platform/gui/ui_damage_parts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace platform::gui {
namespace {

bool same_bytes(const ImVec2& a, const ImVec2& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_command(const DrawSnapshot::Command& a, const DrawSnapshot::Command& b) {
  return std::memcmp(&a.clip, &b.clip, sizeof a.clip) == 0 && a.texture == b.texture &&
         a.vertex_offset == b.vertex_offset && a.index_offset == b.index_offset && a.count == b.count;
}

}  // namespace

namespace damage_parts {

bool add_changed_triangles(const DrawSnapshot::List& before, const DrawSnapshot::List& after,
                           std::span<const ImTextureID> changed_textures, Bounds& bounds) {
  const std::size_t vertex_count = after.vertices.size();
  if (before.vertices.size() != vertex_count || before.indices.size() != after.indices.size() ||
      before.commands.size() != after.commands.size())
    return false;
  for (std::size_t c = 0; c < after.commands.size(); ++c)
    if (!same_command(before.commands[c], after.commands[c])) return false;
  std::vector<bool> changed(vertex_count);
  bool any_vertex = false;
  for (std::size_t v = 0; v < vertex_count; ++v) {
    changed[v] = std::memcmp(&before.vertices[v], &after.vertices[v], sizeof(ImDrawVert)) != 0;
    any_vertex = any_vertex || changed[v];
  }
  const auto texture_changed = [&](ImTextureID texture) {
    return std::find(changed_textures.begin(), changed_textures.end(), texture) != changed_textures.end();
  };
  const bool any_texture = std::any_of(after.commands.begin(), after.commands.end(),
                                       [&](const DrawSnapshot::Command& cmd) { return texture_changed(cmd.texture); });
  if (!any_vertex && !any_texture && before.indices == after.indices) return true;
  for (const DrawSnapshot::Command& cmd : after.commands) {
    const std::size_t end = std::size_t{cmd.index_offset} + cmd.count;
    if (end > after.indices.size() || cmd.count % 3 != 0) return false;
    const bool repainted = texture_changed(cmd.texture);
    for (std::size_t k = cmd.index_offset; k < end; k += 3) {
      bool touched = repainted;
      for (std::size_t j = k; j < k + 3; ++j) {
        const std::size_t old_vertex = std::size_t{cmd.vertex_offset} + before.indices[j];
        const std::size_t new_vertex = std::size_t{cmd.vertex_offset} + after.indices[j];
        if (old_vertex >= vertex_count || new_vertex >= vertex_count) return false;
        touched = touched || before.indices[j] != after.indices[j] || changed[old_vertex] || changed[new_vertex];
      }
      if (!touched) continue;
      for (std::size_t j = k; j < k + 3; ++j) {
        bounds.add(before.vertices[cmd.vertex_offset + before.indices[j]].pos);
        bounds.add(after.vertices[cmd.vertex_offset + after.indices[j]].pos);
      }
    }
  }
  return true;
}

std::optional<PixelRect> bounds_pixels(const Bounds& bounds, const DrawSnapshot& frame) {
  const auto px = [&](float x) { return (x - frame.display_pos.x) * frame.scale.x; };
  const auto py = [&](float y) { return (y - frame.display_pos.y) * frame.scale.y; };
  const float fx0 = std::floor(px(bounds.x0)) - 2, fy0 = std::floor(py(bounds.y0)) - 2;
  const float fx1 = std::ceil(px(bounds.x1)) + 2, fy1 = std::ceil(py(bounds.y1)) + 2;
  if (!std::isfinite(fx0) || !std::isfinite(fy0) || !std::isfinite(fx1) || !std::isfinite(fy1)) return std::nullopt;
  const auto clamp = [](float v, int hi) { return static_cast<int>(std::clamp(v, 0.0f, static_cast<float>(hi))); };
  return PixelRect{clamp(fx0, frame.width_px), clamp(fy0, frame.height_px), clamp(fx1, frame.width_px),
                   clamp(fy1, frame.height_px)};
}

}  // namespace damage_parts

using namespace damage_parts;

void DrawSnapshot::take(const ImDrawData& data, int w, int h) {
  width_px = w;
  height_px = h;
  display_pos = data.DisplayPos;
  display_size = data.DisplaySize;
  scale = data.FramebufferScale;
  callbacks = false;
  lists.resize(static_cast<std::size_t>(std::max(data.CmdListsCount, 0)));
  for (std::size_t n = 0; n < lists.size(); ++n) {
    const ImDrawList& source = *data.CmdLists[n];
    List& list = lists[n];
    list.source = &source;
    list.vertices.assign(source.VtxBuffer.Data, source.VtxBuffer.Data + source.VtxBuffer.Size);
    list.indices.assign(source.IdxBuffer.Data, source.IdxBuffer.Data + source.IdxBuffer.Size);
    list.commands.clear();
    for (const ImDrawCmd& cmd : source.CmdBuffer) {
      if (cmd.UserCallback) callbacks = true;
      list.commands.push_back({cmd.ClipRect, cmd.TextureId, cmd.VtxOffset, cmd.IdxOffset, cmd.ElemCount});
    }
  }
}

PixelRect clip_pixels(const ImVec4& clip, ImVec2 display_pos, ImVec2 scale, int height_px) {
  const float cx0 = (clip.x - display_pos.x) * scale.x, cy0 = (clip.y - display_pos.y) * scale.y;
  const float cx1 = (clip.z - display_pos.x) * scale.x, cy1 = (clip.w - display_pos.y) * scale.y;
  if (!(cx1 > cx0) || !(cy1 > cy0)) return {};
  // Rounded from the framebuffer's bottom row, as a window's framebuffer counts them: a clip
  // between pixels keeps the same rows in a layer drawn upside down as in the window.
  const int bottom_row = static_cast<int>(static_cast<float>(height_px) - cy1);
  const int rows = static_cast<int>(cy1 - cy0);
  const int x0 = static_cast<int>(cx0);
  return {x0, height_px - bottom_row - rows, x0 + static_cast<int>(cx1 - cx0), height_px - bottom_row};
}

Damage damage_between(const DrawSnapshot& before, const DrawSnapshot& after,
                      std::span<const ImTextureID> changed_textures, const Scrolled* scrolled) {
  const Damage whole;
  if (before.callbacks || after.callbacks || before.width_px != after.width_px ||
      before.height_px != after.height_px || !same_bytes(before.display_pos, after.display_pos) ||
      !same_bytes(before.display_size, after.display_size) || !same_bytes(before.scale, after.scale) ||
      before.lists.size() != after.lists.size())
    return whole;
  if (scrolled && (scrolled->shift.x != 0 || scrolled->shift.y != 0)) {
    if (auto moved = moved_damage(before, after, changed_textures, *scrolled)) return std::move(*moved);
  }
  Bounds bounds;
  for (std::size_t n = 0; n < after.lists.size(); ++n)
    if (!add_changed_triangles(before.lists[n], after.lists[n], changed_textures, bounds)) return whole;
  if (!bounds.any) return {Damage::Kind::None, {}};
  const auto rect = bounds_pixels(bounds, after);
  if (!rect) return whole;
  if (rect->empty()) return {Damage::Kind::None, {}};
  return {Damage::Kind::Region, *rect};
}

}  // namespace platform::gui
