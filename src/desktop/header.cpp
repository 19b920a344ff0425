#include "desktop/header.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "desktop/theme.hpp"

namespace desktop {
namespace {

using platform::gui::rgb;
using platform::gui::to_vertex_color;

constexpr float kIconBox = 40;

// Text in a family at a size, `spacing` points added after every character; its advance.
float label(ImDrawList* list, const platform::gui::Context& ctx, std::string_view family, float size, ImVec2 at,
            platform::gui::Rgba8 colour, std::string_view text, float spacing) {
  const ImFont* font = ctx.fonts().font(family, size);
  float x = at.x;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* c = text.data() + i;
    list->AddText(font, size, {x, at.y}, to_vertex_color(colour), c, c + 1);
    x += font->CalcTextSizeA(size, FLT_MAX, 0, c, c + 1).x + spacing;
  }
  return x - at.x;
}

}  // namespace

float header_icon_scale(ImVec2 picture) {
  if (picture.x <= 0 || picture.y <= 0) picture = {24, 24};
  const float scale = std::min(kIconBox / picture.x, kIconBox / picture.y);
  return std::isfinite(scale) ? scale : 1.0f;
}

void header_row(const platform::gui::Context& ctx, const HeaderIcon& icon, float width, Modal& modal) {
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float row_height = std::max(kIconBox, ImGui::GetFrameHeight());
  const float middle = origin.y + row_height / 2;
  ImDrawList* list = ImGui::GetWindowDrawList();

  const float scale = header_icon_scale(icon.size);
  const ImVec2 picture = icon.size.x > 0 && icon.size.y > 0 ? icon.size : ImVec2{24, 24};
  const ImVec2 drawn{picture.x * scale, picture.y * scale};
  if (icon.texture)
    list->AddImage(icon.texture, {origin.x, middle - drawn.y / 2}, {origin.x + drawn.x, middle + drawn.y / 2});
  float x = origin.x + drawn.x + 2;

  // A text's line is as high as its size: both labels centred on the row.
  x += label(list, ctx, theme::kDisplayNunito, 18, {x, middle - 18 / 2.0f}, theme::kAccent, "VREL2", 0);
  x += ImGui::GetStyle().ItemSpacing.x;
  label(list, ctx, theme::kDisplayNunito, 12.5f, {x, middle - 12.5f / 2}, rgb(0x41, 0x60, 0x78), "Desktop", 0.6f);

  // The button at the right end of the row.
  const char* kControls = "Controls";
  const float button = ImGui::CalcTextSize(kControls).x + 2 * ImGui::GetStyle().FramePadding.x;
  ImGui::SetCursorScreenPos({origin.x + std::max(0.0f, width - button), middle - ImGui::GetFrameHeight() / 2});
  if (ImGui::Button(kControls)) modal = ControlsDialog{};
  ImGui::SetCursorScreenPos({origin.x, origin.y + row_height});
  ImGui::Dummy({width, 0});
}

}  // namespace desktop
