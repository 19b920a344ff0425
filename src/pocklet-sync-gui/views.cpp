#include "pocklet-sync-gui/views.hpp"

#include "pocklet-sync-gui/widgets.hpp"

#include <imgui_internal.h>

#include <cmath>

namespace pocklet_sync_gui::views {
namespace {

using layout::Ui;
using platform::gui::Rgba8;

struct PhaseLook {
  std::string_view pill;
  int pill_color, handheld_color, planet_color;
};

PhaseLook phase_look(ViewPhase phase) {
  switch (phase) {
    case ViewPhase::Ready: return {"READY", 0, 4, 13};
    case ViewPhase::Searching: return {"SEARCHING", 13, 4, 4};
    case ViewPhase::Connected: return {"CONNECTED", 12, 12, 12};
    case ViewPhase::Syncing: return {"SYNCING", 0, 12, 12};
    case ViewPhase::Error: break;
  }
  return {"ERROR", 14, 14, 14};
}

float round32(float v) { return std::round(v * 32.0f) / 32.0f; }

// Header, card with heading bar and body, the guard's space, then the 34-point footer.
template <class Body, class Footer>
void view_layout(Ui& column, std::string_view title, std::string_view subtitle,
                 std::optional<std::pair<std::string_view, Rgba8>> pill, std::string_view heading,
                 std::optional<std::string_view> caption, Body&& body, Footer&& footer) {
  widgets::view_header(column, title, subtitle, pill);
  column.space(4);
  widgets::card(column, 150, std::nullopt, [&](Ui& card) { widgets::panel_card(card, heading, caption, body); });
  column.space(widgets::check_content_height(column.available_height()));
  Ui row = column.area(column.allocate(34));
  footer(row);
}

}  // namespace

std::string status_caption(const SyncView& view) {
  if (view.character_name && view.version_text) return *view.character_name + " \u00B7 fw " + *view.version_text;
  if (view.version_text) return "fw " + *view.version_text;
  if (view.character_name) return *view.character_name;
  return {};
}

void status_cards(Ui& ui, const SyncView& view) {
  const auto palette = theme::theme_palette(ui.ctx());
  const PhaseLook look = phase_look(view.phase);
  layout::frame(ui, layout::plain_frame({}, 84), [&](Ui& column) {
    widgets::progress_card(column, "Handheld", view.handheld_text, palette[look.handheld_color],
                           view.handheld_progress / 100.0f);
    column.space(10);
    widgets::progress_card(column, "Planet Osta", view.planet_text, palette[look.planet_color],
                           view.server_progress / 100.0f);
  });
}

void signin_fields(Ui& ui, std::string& user_name, std::string& password, bool& sign_in) {
  // The form opens with the Username field focused: it was not drawn in the last frame.
  bool opening = false;
  if (ImGui::GetCurrentWindowRead()) {
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID shown_key = ImGui::GetID("signin:last_frame");
    opening = storage->GetInt(shown_key, -2) != ImGui::GetFrameCount() - 1;
    storage->SetInt(shown_key, ImGui::GetFrameCount());
  }
  layout::frame(ui, layout::plain_frame({}, 84), [&](Ui& column) {
    column.space(8);
    widgets::text_field(column, "Username", user_name, false, opening);
    column.space(10);
    // Enter in the password field submits (the edit loses focus on Enter); in the user-name
    // field it does not.
    if (widgets::text_field(column, "Password", password, true)) sign_in = true;
  });
}

void signin_submit_button(Ui& row, bool& sign_in, bool& cancel) {
  const float cancel_width = std::min(92.0f, row.width());
  Ui left = row.area(ImRect(row.left(), row.top(), row.left() + cancel_width, row.top() + 34));
  if (widgets::accent_button(left, "Cancel").clicked) cancel = true;
  const float x = row.left() + cancel_width + 8;
  Ui right = row.area(ImRect(x, row.top(), std::max(x, row.left() + row.width()), row.top() + 34));
  if (widgets::primary_button(right, "Sign in", true).clicked) sign_in = true;
}

void about_contents(Ui& ui) {
  const auto palette = theme::theme_palette(ui.ctx());
  layout::frame(ui, layout::plain_frame({}, 84), [&](Ui& column) {
    auto title = theme::text_style_display("Pocklet Sync", 14).with_spacing(0.3f).with_color(palette[3]);
    const ImRect t = column.allocate(platform::gui::measure_text(column.ctx().fonts(), title).y);
    platform::gui::draw_text(column.list(), column.ctx().fonts(), t.Min, title);
    auto edition = theme::text_style_mono("Glimvale edition", 8).with_color(palette[4]);
    const ImRect e = column.allocate(platform::gui::measure_text(column.ctx().fonts(), edition).y);
    platform::gui::draw_text(column.list(), column.ctx().fonts(), e.Min, edition);
    column.space(5);
    const ImRect rule = column.allocate(1);
    platform::gui::fill_rect(column.list(), rule.Min, rule.Max, palette[15]);
    column.space(5);
    widgets::display_label(column, "Build date", palette[3], kBuildDate, palette[4]);
    column.space(4);
    widgets::display_label(column, "Version", palette[3], kVersion, palette[4]);
  });
}

void main_panel(Ui& area, ViewMode mode, SyncView& view, PanelFlags& flags) {
  const auto palette = theme::theme_palette(area.ctx());
  layout::FrameStyle shell;
  shell.fill = platform::gui::with_alpha(platform::gui::kWhite, 170);
  shell.stroke = palette[15];
  shell.stroke_width = 1;
  shell.rounding = 12;
  shell.shadow = {{0, 10}, 40, 0, platform::gui::rgb_alpha(40, 90, 180, 44)};
  shell.min_content_height = area.available_height();
  const ImRect rect = layout::frame(area, shell, [&](Ui& inside) {
    const float column_width = std::min(inside.width(), 440.0f);
    const float offset = round32(std::max((inside.width() - column_width) * 0.5f, 0.0f));
    Ui column = inside.area(ImRect(inside.left() + offset, inside.top(), inside.left() + offset + column_width,
                                   inside.max_bottom()));
    const PhaseLook look = phase_look(view.phase);
    switch (mode) {
      case ViewMode::Status: {
        const std::string caption = status_caption(view);
        view_layout(
            column, "Pocklet Sync", "Planet Osta", std::pair{look.pill, palette[look.pill_color]}, "Status",
            caption.empty() ? std::nullopt : std::optional<std::string_view>(caption),
            [&](Ui& body) { status_cards(body, view); },
            [&](Ui& row) {
              // about_button: Play in (width − 100), 8 points, then About.
              const float play_width = std::max(row.width() - 100.0f, 0.0f);
              Ui play = row.area(ImRect(row.left(), row.top(), row.left() + play_width, row.top() + 34));
              if (widgets::primary_button(play, "\u25B6  Play Pocklet online", view.play_enabled).clicked)
                flags.play = true;
              const float x = row.left() + play_width + 8;
              Ui about = row.area(ImRect(x, row.top(), row.left() + row.width(), row.top() + 34));
              if (widgets::accent_button(about, "About").clicked) flags.about = true;
            });
        break;
      }
      case ViewMode::SignIn:
        view_layout(
            column, "Sign in to Planet Osta", "Planet Osta \u00B7 Account", std::pair{"ACCOUNT", palette[0]},
            "Sign In", std::nullopt,
            [&](Ui& body) { signin_fields(body, view.user_name, view.password, flags.sign_in); },
            [&](Ui& row) { signin_submit_button(row, flags.sign_in, flags.cancel); });
        break;
      case ViewMode::About:
        view_layout(
            column, "Pocklet Sync", "Planet Osta", std::nullopt, "About", std::nullopt,
            [&](Ui& body) { about_contents(body); },
            [&](Ui& row) {
              if (widgets::primary_button(row, "OK", true).clicked) flags.about_closed = true;
            });
        break;
    }
    inside.take(ImRect(inside.left(), inside.top(), inside.left() + inside.width(), inside.top()));
  });
  // Corner brackets: from a point 6 inside each corner, two 12-point lines along the edges.
  if (rect.GetWidth() >= 8 && rect.GetHeight() >= 8) {
    const ImU32 c = platform::gui::to_vertex_color(palette[9]);
    ImDrawList* list = area.list();
    const float in = 6, len = 12, w = 1.25f;
    const ImVec2 corners[4] = {{rect.Min.x + in, rect.Min.y + in}, {rect.Max.x - in, rect.Min.y + in},
                               {rect.Min.x + in, rect.Max.y - in}, {rect.Max.x - in, rect.Max.y - in}};
    const float sx[4] = {1, -1, 1, -1}, sy[4] = {1, 1, -1, -1};
    for (int i = 0; i < 4; ++i) {
      list->AddLine(corners[i], ImVec2(corners[i].x + sx[i] * len, corners[i].y), c, w);
      list->AddLine(corners[i], ImVec2(corners[i].x, corners[i].y + sy[i] * len), c, w);
    }
  }
  widgets::paint_soft_outline(area.list(), rect, 0, palette[8]);
}

}  // namespace pocklet_sync_gui::views
