#include "desktop/message_dialog.hpp"

#include <imgui.h>

#include <string>

#include "desktop/dialog_frame.hpp"
#include "desktop/theme.hpp"

namespace desktop {

bool message_dialog_ui(const platform::gui::Context& ctx, const char* id, std::string_view title,
                       std::string_view body, const DialogKeys& keys) {
  if (!begin_dialog(id)) return false;
  const float left = ImGui::GetCursorPosX();
  ImGui::PushTextWrapPos(left + kMessageWidth);
  dialog_heading(ctx, title);
  dialog_space(8);
  ImGui::PushStyleColor(ImGuiCol_Text,
                        ImGui::ColorConvertU32ToFloat4(platform::gui::to_vertex_color(platform::gui::rgb(0x41, 0x60, 0x78))));
  ImGui::TextWrapped("%s", std::string(body).c_str());
  ImGui::PopStyleColor();
  ImGui::PopTextWrapPos();
  dialog_space(14);
  bool close = ImGui::Button("OK");
  ImGui::Dummy({kMessageWidth, 0});  // the content is exactly this wide
  close = close || dialog_cancel_gesture(keys);
  end_dialog(close);
  return close;
}

}  // namespace desktop
