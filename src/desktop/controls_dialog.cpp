/*
 * Edits the key bindings in two steps that share awaiting_key, the index of the row waiting for a
 * key. A click on a row's key button sets it while the grid is drawn; a later capture_key call
 * takes the pressed key, stores it and ends the wait. Unbinding and resetting save at once through
 * the callback, whereas capture_key only returns true and leaves the saving to its caller.
 */
#include "desktop/controls_dialog.hpp"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <string>

#include "desktop/dialog_frame.hpp"
#include "desktop/key_scancodes.hpp"
#include "desktop/theme.hpp"
#include "platform/gui/draw.hpp"

namespace desktop {
namespace {

using platform::gui::Rgba8;
using platform::gui::rgb;
using platform::gui::rgb_alpha;
using platform::gui::to_vertex_color;

ImVec4 straight(Rgba8 c) { return ImGui::ColorConvertU32ToFloat4(to_vertex_color(c)); }

constexpr Rgba8 kLabel = rgb(0x41, 0x60, 0x78);
constexpr Rgba8 kMuted = rgb(0x74, 0x8F, 0xA4);

// Names that share their key with another and stand for its shifted character: a captured key
// is stored under the keycap's own name.
constexpr std::array<std::string_view, 7> kShiftedNames = {"Colon", "Pipe", "Questionmark", "Exclamationmark",
                                                            "OpenCurlyBracket", "CloseCurlyBracket", "Plus"};

bool shifted_name(KeyCode key) {
  return std::find(kShiftedNames.begin(), kShiftedNames.end(), key_name(key)) != kShiftedNames.end();
}

// The first key (in key order) pressed in this frame, with its window-system code.
std::optional<std::pair<KeyCode, int>> pressed_key() {
  for (std::size_t k = 0; k < kKeyCount; ++k) {
    const auto key = static_cast<KeyCode>(k);
    // Keeps one physical key from being found under two names: without this, a shifted name that
    // comes earlier in key order would win over the keycap's own name.
    if (shifted_name(key)) continue;
    // Keys without a scancode are passed over. When two keys go down in the same frame, the lower
    // KeyCode wins.
    if (const auto code = key_scancode(key); code && key_pressed_now(*code)) return std::pair{key, *code};
  }
  return std::nullopt;
}

// Text drawn slanted, as the italic the theme's faces lack: the glyph quads are sheared about
// the line's baseline.
void slanted_text(ImDrawList* list, ImVec2 at, Rgba8 colour, std::string_view text) {
  // Marks where this text's vertices begin, so that the shear below leaves alone what the list
  // already holds.
  const int first = list->VtxBuffer.Size;
  list->AddText(at, to_vertex_color(colour), text.data(), text.data() + text.size());
  // The baseline is taken as 0.8 of the font size below the top. At size 15 it lies 12 below: a
  // vertex at the top moves right by 12 * 0.2 = 2.4, one on the baseline stays, and one 3 below it
  // moves left by 0.6.
  const float baseline = at.y + ImGui::GetFontSize() * 0.8f;
  for (int i = first; i < list->VtxBuffer.Size; ++i) list->VtxBuffer[i].pos.x += (baseline - list->VtxBuffer[i].pos.y) * 0.2f;
}

// The key button of one row; true when clicked.
bool key_button(const ControlBinding& binding, bool waiting) {
  static constexpr std::string_view kWaiting = "Press a key\xE2\x80\xA6";
  static constexpr std::string_view kUnbound = "unbound";
  // Waiting hides the old key's name but does not clear it; the binding stays until capture_key
  // replaces it.
  const std::string_view text = waiting ? kWaiting : binding.key ? key_name(*binding.key) : kUnbound;
  const ImVec2 extent = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  const ImGuiStyle& style = ImGui::GetStyle();
  // The minimum of 120 by 24 keeps most texts from changing the button's size; a wide name or a
  // tall font makes it grow.
  const ImVec2 size{std::max(120.0f, extent.x + 2 * style.FramePadding.x), std::max(24.0f, ImGui::GetFrameHeight())};
  // Supplies only the click area and the item rectangle. The fill, outline and centred text are
  // drawn over that rectangle by hand.
  const bool clicked = ImGui::InvisibleButton("##key", size);
  const bool hovered = ImGui::IsItemHovered();
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  ImDrawList* list = ImGui::GetWindowDrawList();
  platform::gui::fill_rect(list, min, max, hovered ? Rgba8{202, 202, 202, 202} : Rgba8{152, 154, 156, 156},
                           style.FrameRounding);
  platform::gui::stroke_rect(list, min, max, waiting ? theme::kAccent : theme::kOutline, style.FrameRounding, 1);
  const ImVec2 at{min.x + (size.x - extent.x) / 2, min.y + (size.y - extent.y) / 2};
  if (waiting) slanted_text(list, at, theme::kAccent, text);
  else list->AddText(at, to_vertex_color(binding.key ? theme::kLink : kMuted), text.data(), text.data() + text.size());
  return clicked;
}

// "×" without a frame; true when clicked.
bool unbind_button(const platform::gui::Context& ctx, bool enabled) {
  ImFont* font = ctx.fonts().font(theme::kProportional, 11);
  ImGui::BeginDisabled(!enabled);
  ImGui::PushFont(font);
  // Brings the glyph to size 11 whatever size the font was loaded at: a FontSize of 22 gives a
  // scale of 0.5. The scale belongs to the window, so it is set back to 1 below or the following
  // rows would shrink too.
  ImGui::SetWindowFontScale(11 / font->FontSize);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
  const bool clicked = ImGui::Button("\xC3\x97");
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  ImGui::SetWindowFontScale(1);
  ImGui::PopFont();
  ImGui::EndDisabled();
  if (enabled && ImGui::IsItemHovered()) ImGui::SetTooltip("Unbind");
  return clicked;
}

void controls_grid_ui(const platform::gui::Context& ctx, Bindings& bindings, std::optional<std::size_t>& awaiting_key,
                      const std::function<void()>& save_config) {
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, {7, 3.5f});
  if (ImGui::BeginTable("##bindings", 3, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
    for (std::size_t row = 0; row < bindings.size(); ++row) {
      ControlBinding& binding = bindings[row];
      // Each row uses the same "##key" and "×" labels, so the row index is what makes their IDs
      // differ.
      ImGui::PushID(static_cast<int>(row));
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::AlignTextToFramePadding();
      ImGui::PushStyleColor(ImGuiCol_Text, straight(theme::kText));
      ImGui::TextUnformatted(binding.label.data(), binding.label.data() + binding.label.size());
      ImGui::PopStyleColor();
      ImGui::TableNextColumn();
      // An empty awaiting_key equals no row. One index for the whole grid means that a click on
      // another row moves the wait there.
      if (key_button(binding, awaiting_key == row)) awaiting_key = row;
      ImGui::TableNextColumn();
      if (unbind_button(ctx, binding.key.has_value())) {
        binding.key.reset();
        save_config();
      }
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

// "Done" and "Reset to defaults"; true when "Done" was clicked.
bool reset_controls_button(Bindings& bindings, const std::function<void()>& save_config) {
  const bool done = ImGui::Button("Done");
  ImGui::SameLine();
  ImGui::PushStyleColor(ImGuiCol_Text, straight(kLabel));
  if (ImGui::Button("Reset to defaults")) {
    bindings = default_bindings();
    save_config();
  }
  ImGui::PopStyleColor();
  return done;
}

}  // namespace

bool capture_key(Bindings& bindings, std::optional<std::size_t>& awaiting_key) {
  if (!awaiting_key) return false;
  const auto pressed = pressed_key();
  if (!pressed) return false;
  const auto [key, code] = *pressed;
  const ImGuiIO& io = ImGui::GetIO();
  // Removed from the input so that the rest of the frame does not act on it as well, such as
  // Escape closing the dialog. With Ctrl or Super held the press stays visible to shortcuts like
  // Ctrl+Q, though the key is still bound.
  if (!io.KeyCtrl && !io.KeySuper) consume_key_press(code);
  // The wait ends before the checks below, so Escape or a row index past the end finishes it too,
  // without a change.
  const std::size_t row = *std::exchange(awaiting_key, std::nullopt);
  if (key_name(key) == "Escape" || row >= bindings.size()) return false;
  // Clears the key from every row, the waiting one included, and only then assigns it. In the
  // other order the loop would wipe the new binding.
  for (ControlBinding& b : bindings)
    if (b.key == key) b.key.reset();
  bindings[row].key = key;
  return true;
}

bool controls_window_ui(const platform::gui::Context& ctx, Bindings& bindings, std::optional<std::size_t>& awaiting_key,
                        const std::function<void()>& save_config) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const float outline = 1;
  const float width = std::min(kControlsMaxWidth, viewport->Size.x - 32 - 2 * kDialogMargin - 2 * outline);
  const float max_height = viewport->Size.y - 32 - 2 * kDialogMargin - 2 * outline;
  // Remembered so that the height used by the heading and the help text can be measured further
  // down.
  const float top = ImGui::GetCursorPosY();

  dialog_heading(ctx, "Controls");
  dialog_space(2);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  ImGui::PushStyleColor(ImGuiCol_Text, straight(kLabel));
  ImGui::TextWrapped("Click a binding, then press the key you want. On-screen buttons always work with the mouse too.");
  ImGui::PopStyleColor();
  ImGui::PopTextWrapPos();
  dialog_space(12);

  // The grid's own height, up to what the dialog has left above its bottom row.
  constexpr float kThemeItemSpacing = 9;
  // The 7 is the vertical cell padding of controls_grid_ui, 3.5 above and 3.5 below; the two have
  // to change together.
  const float row_height = std::max(24.0f, ImGui::GetFrameHeight()) + 7;
  const float free = max_height - (ImGui::GetCursorPosY() - top);
  // Holds back 9 + 38 = 47 for the bottom row. With 300 free the limit is 253, so ten rows of 31
  // (311 with the extra 1) scroll within 253. The floor of 48 keeps some of the grid visible in a
  // very low window.
  const float limit = std::max(48.0f, free - (kThemeItemSpacing + 38));
  const float height = std::min(limit, row_height * static_cast<float>(bindings.size()) + 1);
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 6);
  ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, 12);
  ImGui::PushStyleColor(ImGuiCol_ScrollbarBg, straight(rgb_alpha(0x9F, 0xB9, 0xCC, 0x3C)));
  ImGui::PushStyleColor(ImGuiCol_ScrollbarGrab, straight(kMuted));
  ImGui::PushStyleColor(ImGuiCol_ScrollbarGrabHovered, straight(kLabel));
  ImGui::PushStyleColor(ImGuiCol_ScrollbarGrabActive, straight(theme::kAccent));
  ImGui::BeginChild("##controls-grid", {width, height}, false, ImGuiWindowFlags_NoBackground);
  // BeginChild has already laid out and drawn the scrollbar with these styles, so they are dropped
  // before the rows can inherit them.
  ImGui::PopStyleColor(4);
  ImGui::PopStyleVar(2);
  controls_grid_ui(ctx, bindings, awaiting_key, save_config);
  // ImGui requires this call whatever BeginChild returned.
  ImGui::EndChild();
  dialog_space(12);
  return reset_controls_button(bindings, save_config);
}

}  // namespace desktop
