/*
 * Draws one frame of a two-button dialog and returns what that frame decided. Undecided means that
 * nothing was chosen yet and the caller should draw it again; any other result is also passed to
 * end_dialog as the sign that the dialog is finished.
 */
#include "desktop/confirm_dialog.hpp"

#include <imgui.h>

#include <string>

#include "desktop/dialog_frame.hpp"
#include "desktop/theme.hpp"

namespace desktop {
namespace {

using platform::gui::rgb;

ImVec4 straight(platform::gui::Rgba8 c) { return ImGui::ColorConvertU32ToFloat4(platform::gui::to_vertex_color(c)); }

}  // namespace

ConfirmResult confirm_dialog_ui(const platform::gui::Context& ctx, const char* id, std::string_view title,
                                std::string_view body, std::string_view confirm_label, const DialogKeys& keys) {
  ConfirmResult result = ConfirmResult::Undecided;
  // Nothing has been pushed yet, so this return needs no matching pop and no end_dialog.
  if (!begin_dialog(id)) return result;
  const float left = ImGui::GetCursorPosX();
  ImGui::PushTextWrapPos(left + kConfirmWidth);
  dialog_heading(ctx, title);
  dialog_space(8);
  ImGui::PushStyleColor(ImGuiCol_Text, straight(rgb(0x41, 0x60, 0x78)));
  // Passed through "%s" so that a percent sign in the body stays text; the std::string adds the
  // terminating null a string_view lacks.
  ImGui::TextWrapped("%s", std::string(body).c_str());
  ImGui::PopStyleColor();
  ImGui::PopTextWrapPos();
  dialog_space(14);
  ImGui::PushStyleColor(ImGuiCol_Button, straight(theme::kErrorAccent));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, straight(rgb(0xE0, 0x52, 0x65)));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, straight(rgb(0xC2, 0x33, 0x47)));
  ImGui::PushStyleColor(ImGuiCol_Text, straight(rgb(0xFF, 0xFF, 0xFF)));
  if (ImGui::Button(std::string(confirm_label).c_str())) result = ConfirmResult::Confirm;
  // Popped before "Cancel" is drawn, which keeps the ordinary button colours.
  ImGui::PopStyleColor(4);
  ImGui::SameLine();
  if (ImGui::Button("Cancel")) result = ConfirmResult::Cancel;
  ImGui::Dummy({kConfirmWidth, 0});  // the content is exactly this wide
  // A button clicked in this frame outranks the cancel gesture.
  if (result == ConfirmResult::Undecided && dialog_cancel_gesture(keys)) result = ConfirmResult::Cancel;
  end_dialog(result != ConfirmResult::Undecided);
  return result;
}

}  // namespace desktop
