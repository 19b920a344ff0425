#include "desktop/theme.hpp"

#include <imgui.h>

namespace desktop::theme {
namespace {


// ImGui colours are straight alpha; the renderer premultiplies them itself.
ImVec4 straight(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
  return {r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f};
}

}  // namespace

std::vector<platform::gui::FontFamily> font_families() {
  // "symbols" stands in for the toolkit's emoji face as the last fallback of every family.
  return {
      {std::string(kProportional), {"inter", "symbols"}},
      {std::string(kDisplayNunito), {"nunito", "inter", "symbols"}},
      {std::string(kJetbrainsMono), {"jetbrains_mono", "inter", "symbols"}},
  };
}

// The text styles and the sizes the screens draw at: card texts (10.5, 13, 15.5), character
// cards (11.5, 17), the actions glyph (16), titles (24, 32) and the placeholder letter (44).
std::vector<float> font_sizes() {
  return {kSmall.size, kBody.size, kHeading.size, kMonospace.size, 10.5f, 13.0f, 15.5f, 16.0f, 17.0f, 24.0f, 32.0f, 44.0f,
          10.0f, 26.0f};  // the friend code box
}

unsigned imgui_color(Rgba8 c) { return platform::gui::to_vertex_color(c); }

void apply_style() {
  ImGuiStyle style;
  ImGui::StyleColorsLight(&style);
  style.ItemSpacing = {10, 9};
  style.FramePadding = {13, 6};
  style.WindowPadding = {18, 18};
  style.PopupRounding = 6;
  style.WindowRounding = 14;
  style.ChildRounding = 10;
  style.FrameRounding = 10;
  style.GrabRounding = 10;
  style.WindowBorderSize = 1;
  style.PopupBorderSize = 1;
  style.FrameBorderSize = 1;

  auto& c = style.Colors;
  c[ImGuiCol_Text] = straight(0x0E, 0x2A, 0x3F);
  c[ImGuiCol_TextDisabled] = straight(0x0E, 0x2A, 0x3F, 153);  // weak text: 0.6 of the text colour
  c[ImGuiCol_WindowBg] = straight(0xFA, 0xFD, 0xFF, 245);
  c[ImGuiCol_ChildBg] = straight(0, 0, 0, 0);  // panels let the backdrop through
  c[ImGuiCol_PopupBg] = straight(0xFA, 0xFD, 0xFF, 245);
  c[ImGuiCol_Border] = straight(0x9F, 0xB9, 0xCC);
  c[ImGuiCol_BorderShadow] = straight(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = straight(0xFF, 0xFF, 0xFF, 232);  // extreme background: text fields
  c[ImGuiCol_FrameBgHovered] = straight(0xFF, 0xFF, 0xFF, 202);
  c[ImGuiCol_FrameBgActive] = straight(0xFF, 0xFF, 0xFF, 202);
  c[ImGuiCol_Button] = straight(0xF8, 0xFC, 0xFF, 156);
  c[ImGuiCol_ButtonHovered] = straight(0xFF, 0xFF, 0xFF, 202);
  c[ImGuiCol_ButtonActive] = straight(0xFF, 0xFF, 0xFF, 202);
  c[ImGuiCol_Header] = straight(0x17, 0x9A, 0xDD, 70);  // selection fill
  c[ImGuiCol_HeaderHovered] = straight(0xFF, 0xFF, 0xFF, 202);
  c[ImGuiCol_HeaderActive] = straight(0x17, 0x9A, 0xDD, 70);
  c[ImGuiCol_TextSelectedBg] = straight(0x17, 0x9A, 0xDD, 70);
  c[ImGuiCol_ScrollbarBg] = straight(0xFF, 0xFF, 0xFF, 232);
  c[ImGuiCol_MenuBarBg] = straight(0, 0, 0, 0);
  c[ImGuiCol_TableRowBgAlt] = straight(0xF8, 0xFC, 0xFF, 156);  // faint background
  c[ImGuiCol_NavHighlight] = straight(0x17, 0x9A, 0xDD);
  c[ImGuiCol_ModalWindowDimBg] = straight(0x0E, 0x2A, 0x3F, 60);
  ImGui::GetStyle() = style;
}

}  // namespace desktop::theme
