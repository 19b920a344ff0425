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
  // Each family is baked only at the sizes the screens take from it (a request between two
  // baked sizes gets the next larger one, scaled down): body and small text, the power and
  // fullscreen hints (13), the actions glyph (16), the placeholder letter (44) and the friend
  // code's label (10) in the proportional family; the card and tile names, character cards,
  // device glyphs, headings and titles in Nunito; the chips and card lines (10.5), the code
  // field (13.5) and the friend code (26) in JetBrains Mono.
  return {
      {std::string(kProportional), {"inter", "symbols"}, {10.0f, kSmall.size, 13.0f, kBody.size, 16.0f, 44.0f}},
      {std::string(kDisplayNunito),
       {"nunito", "inter", "symbols"},
       {10.5f, 11.5f, 13.0f, 15.5f, 17.0f, kHeading.size, 24.0f, 32.0f}},
      {std::string(kJetbrainsMono), {"jetbrains_mono", "inter", "symbols"}, {10.5f, kMonospace.size, 26.0f}},
  };
}

// The sizes of a family that names none of its own (every family above names its own).
std::vector<float> font_sizes() { return {kSmall.size, kBody.size}; }

platform::gui::FontRequest font_request() {
  return {platform::gui::suite_font_faces(), font_families(), font_sizes(), 1.0f};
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
