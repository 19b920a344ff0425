#include "platform/gui/fonts.hpp"

#include <algorithm>

namespace platform::gui {
namespace embedded {
std::span<const unsigned char> font_inter();
std::span<const unsigned char> font_nunito();
std::span<const unsigned char> font_jetbrains_mono();
std::span<const unsigned char> font_symbols();
}  // namespace embedded

std::vector<FontFace> suite_font_faces() {
  return {{"inter", embedded::font_inter()},
          {"nunito", embedded::font_nunito()},
          {"jetbrains_mono", embedded::font_jetbrains_mono()},
          {"symbols", embedded::font_symbols()}};
}

namespace {
// Latin with its supplements, general punctuation (ellipsis, dashes, middle dot), arrows,
// box drawing (rules), geometric shapes (the play triangle), the warning sign, the check mark
// and the replacement character.
const ImWchar kGlyphRanges[] = {0x0020, 0x024F, 0x2000, 0x206F, 0x2190, 0x21FF, 0x2500, 0x257F,
                                0x25A0, 0x25FF, 0x26A0, 0x26A0, 0x2713, 0x2713, 0xFFFD, 0xFFFD, 0};
}  // namespace

FontSet::FontSet(ImFontAtlas& atlas, const FontRequest& request) : zoom_(request.zoom) {
  const auto& faces = request.faces;
  const float zoom = request.zoom;
  for (const auto& family : request.families) {
    auto& sized = families_[family.name];
    for (float size : family.sizes_pts.empty() ? request.sizes_pts : family.sizes_pts) {
      ImFont* font = nullptr;
      for (const auto& face_name : family.faces) {
        auto face = std::ranges::find(faces, face_name, &FontFace::name);
        if (face == faces.end() || face->data.empty()) continue;
        ImFontConfig config;
        // The bytes are the program's own constants. The toolkit copies a font it does not
        // own once for every size (megabytes here, and their time at start-up), so it is
        // handed them as its own and told afterwards that it must not free them.
        config.FontDataOwnedByAtlas = true;
        config.MergeMode = font != nullptr;
        config.OversampleH = 2;
        config.OversampleV = 1;
        config.PixelSnapH = false;
        ImFont* added = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(face->data.data()),
                                                   static_cast<int>(face->data.size()), size * zoom, &config,
                                                   kGlyphRanges);
        atlas.ConfigData.back().FontDataOwnedByAtlas = false;
        if (!font) font = added;
      }
      if (font) sized.push_back({size, font});
    }
    std::ranges::sort(sized, {}, &Sized::size_pts);
  }
  atlas.Build();
  // The UI is laid out in points; every font reports its size in points.
  for (auto& [name, sized] : families_)
    for (auto& s : sized) s.font->Scale = 1.0f / zoom;
}

ImFont* FontSet::font(std::string_view family, float size_pts) const {
  auto it = families_.find(family);
  if (it == families_.end() || it->second.empty()) it = families_.find(kProportionalFamily);
  if (it == families_.end() || it->second.empty()) it = families_.begin();
  const auto& sized = it->second;
  for (const auto& s : sized)
    if (s.size_pts >= size_pts - 0.01f) return s.font;
  return sized.back().font;
}

}  // namespace platform::gui
