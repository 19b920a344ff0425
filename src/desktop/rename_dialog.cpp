#include "desktop/rename_dialog.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include "desktop/dialog_frame.hpp"
#include "desktop/new_save_form.hpp"
#include "desktop/new_save_ui.hpp"
#include "desktop/theme.hpp"

namespace desktop {

void rename_dialog_ui(const platform::gui::Context& ctx, std::string& text, RenameAnswer& answer) {
  dialog_heading(ctx, "Rename save");
  dialog_space(10);
  if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
  ImGui::SetNextItemWidth(kRenameWidth);
  ImGui::InputText("##rename", &text, ImGuiInputTextFlags_CallbackEdit, limit_name_length);
  const bool blank = trimmed(text).empty();
  const bool enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                     ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
  if (ImGui::IsItemDeactivated() && enter && !blank) answer = RenameAnswer::Rename;
  dialog_space(10);
  ImGui::BeginDisabled(blank);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(platform::gui::to_vertex_color(theme::kLink)));
  if (ImGui::Button("Rename")) answer = RenameAnswer::Rename;
  ImGui::PopStyleColor();
  ImGui::EndDisabled();
  ImGui::SameLine();
  if (ImGui::Button("Cancel")) answer = RenameAnswer::Cancel;
}

}  // namespace desktop
