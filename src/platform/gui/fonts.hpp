#pragma once
// Fonts of the GUI layer: embedded faces arranged into named families (ordered fallback
// lists), rasterised into one atlas at the sizes a window uses. Sizes are in points; a face is
// rasterised at points × zoom pixels so text is pixel-exact at the window's zoom factor.

#include <imgui.h>

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::gui {

struct FontFace {
  std::string name;
  std::span<const unsigned char> data;  // a whole TrueType/OpenType file, kept alive by the caller
  // The same name over the same bytes.
  bool operator==(const FontFace& other) const {
    return name == other.name && data.data() == other.data.data() && data.size() == other.data.size();
  }
};

struct FontFamily {
  std::string name;
  std::vector<std::string> faces;  // fallback order: a glyph comes from the first face that has it
  std::vector<float> sizes_pts = {};  // sizes to rasterise; empty = the FontSet's common list
  bool operator==(const FontFamily&) const = default;
};

// Everything a window's fonts are made from.
struct FontRequest {
  std::vector<FontFace> faces;
  std::vector<FontFamily> families;
  std::vector<float> sizes_pts;  // the common sizes of families that name none
  float zoom = 1.0f;             // pixels a point
  bool operator==(const FontRequest&) const = default;
};

// The faces compiled into the suite: "inter" (Inter Regular), "nunito" (Nunito ExtraBold,
// weight 800), "jetbrains_mono" (JetBrains Mono Regular) and "symbols" (DejaVu Sans, for
// arrows, shapes and other symbols the text faces lack).
std::vector<FontFace> suite_font_faces();

inline constexpr std::string_view kProportionalFamily = "proportional";

class FontSet {
 public:
  // Adds every family at every size to `atlas` (which must be empty) and builds it.
  // Unknown face names in a family are skipped.
  FontSet(ImFontAtlas& atlas, const FontRequest& request);

  // The rasterised font of `family` closest to `size_pts` (the smallest one not below it, else
  // the largest); the proportional family when `family` is unknown. Never null after building.
  ImFont* font(std::string_view family, float size_pts) const;
  // Scale that turns the font's pixel metrics into points at `size_pts`.
  static float scale_for(const ImFont* font, float size_pts) { return size_pts / font->FontSize; }
  float zoom() const { return zoom_; }

 private:
  struct Sized {
    float size_pts;
    ImFont* font;
  };
  std::map<std::string, std::vector<Sized>, std::less<>> families_;
  float zoom_;
};

}  // namespace platform::gui
