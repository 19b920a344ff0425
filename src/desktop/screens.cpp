#include "desktop/screens.hpp"

#include <algorithm>
#include <cmath>

#include "core/lcd_frame.hpp"
#include "desktop/theme.hpp"

namespace desktop {
namespace {

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

// A panel that covers the whole window: no frame and no rounding of its own.
struct FullWindowPanel {
  FullWindowPanel() {
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  }
  ~FullWindowPanel() { ImGui::PopStyleVar(2); }
  FullWindowPanel(const FullWindowPanel&) = delete;
  FullWindowPanel& operator=(const FullWindowPanel&) = delete;
};

}  // namespace

ImVec2 lcd_size_in(ImVec2 area, bool integer_scaling) {
  const float w = static_cast<float>(core::kLcdWidth), h = static_cast<float>(core::kLcdHeight);
  float scale = std::min(area.x / w, area.y / h);
  if (integer_scaling && scale >= 1.0f) scale = std::floor(scale);
  scale = std::max(scale, 0.0f);
  return {w * scale, h * scale};
}

std::vector<PlayAction> play_screen(const platform::gui::Context& ctx, const PlayView& view) {
  std::vector<PlayAction> actions;
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  const FullWindowPanel panel;
  if (view.fullscreen) {
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 1));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##fullscreen", nullptr, kPanelFlags);
    const ImVec2 size = lcd_size_in(viewport->Size, view.integer_scaling);
    ImGui::SetCursorPos({(viewport->Size.x - size.x) / 2, (viewport->Size.y - size.y) / 2});
    ImGui::Image(view.lcd, size);
    ImGui::End();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    return actions;
  }
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0));
  ImGui::Begin("##play", nullptr, kPanelFlags);
  if (ImGui::Button("\xE2\x80\xB9 Saves")) actions.push_back({PlayAction::Kind::BackToLibrary});
  ImGui::SameLine();
  if (ImGui::Button("Save now")) actions.push_back({PlayAction::Kind::SaveNow});
  ImGui::SameLine();
  if (ImGui::Button(view.cable_plugged ? "Unplug USB" : "Plug in USB"))
    actions.push_back({PlayAction::Kind::ToggleCable});
  ImGui::SameLine();
  if (ImGui::Button("Friends")) actions.push_back({PlayAction::Kind::OpenFriends});
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  {
    ImFont* font = ctx.fonts().font(theme::kBody.family, theme::kBody.size);
    ImGui::PushFont(font);
    ImGui::TextUnformatted(view.name.c_str());
    if (view.saved_recently) {
      ImGui::SameLine();
      ImGui::TextUnformatted("Saved");
    }
    ImGui::PopFont();
  }
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImVec2 size = lcd_size_in(avail, view.integer_scaling);
  const ImVec2 cursor = ImGui::GetCursorPos();
  ImGui::SetCursorPos({cursor.x + (avail.x - size.x) / 2, cursor.y + (avail.y - size.y) / 2});
  ImGui::Image(view.lcd, size);
  ImGui::End();
  ImGui::PopStyleColor();
  return actions;
}

void draw_toasts(const platform::gui::Context& ctx, const std::vector<StatusToast>& toasts) {
  if (toasts.empty()) return;
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos({viewport->Pos.x + viewport->Size.x - 16, viewport->Pos.y + viewport->Size.y - 16},
                          ImGuiCond_Always, {1, 1});
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Border, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::Begin("##toasts", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoInputs);
  ImFont* font = ctx.fonts().font(theme::kBody.family, theme::kBody.size);
  ImGui::PushFont(font);
  for (std::size_t i = 0; i < toasts.size(); ++i) {
    const StatusToast& toast = toasts[i];
    const char* glyph = toast.error ? "!" : "\xE2\x80\xA2";
    const theme::Rgba8 accent = toast.error ? theme::kErrorAccent : theme::kAccent;
    const ImVec2 text = ImGui::CalcTextSize(toast.text.c_str());
    const ImVec2 glyph_size = ImGui::CalcTextSize(glyph);
    const ImVec2 frame{12 + glyph_size.x + 8 + text.x + 12, 8 + std::max(text.y, glyph_size.y) + 8};
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(at, {at.x + frame.x, at.y + frame.y}, IM_COL32(0xF8, 0xFC, 0xFF, 156), 8);
    list->AddRect(at, {at.x + frame.x, at.y + frame.y}, IM_COL32(0x9F, 0xB9, 0xCC, 255), 8);
    list->AddText({at.x + 12, at.y + 8}, theme::imgui_color(accent), glyph);
    list->AddText({at.x + 12 + glyph_size.x + 8, at.y + 8}, IM_COL32(0x0E, 0x2A, 0x3F, 255), toast.text.c_str());
    ImGui::Dummy(frame);
  }
  ImGui::PopFont();
  ImGui::End();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(2);
}

}  // namespace desktop
