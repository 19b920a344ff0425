#include "desktop/screens.hpp"

#include <algorithm>

#include "desktop/theme.hpp"

namespace desktop {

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
