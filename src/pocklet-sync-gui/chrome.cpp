#include "pocklet-sync-gui/chrome.hpp"

#include "pocklet-sync-gui/widgets.hpp"

#include <SDL_scancode.h>
#include <imgui_internal.h>

#include <cmath>

namespace pocklet_sync_gui::chrome {

using platform::gui::WindowCommand;

TitleStrip::Clicks TitleStrip::draw(ImDrawList* list, float width, const theme::ThemePalette& palette,
                                    platform::gui::WindowControl& window) {
  using platform::gui::kWhite;
  using platform::gui::with_alpha;
  Clicks clicks;
  const float w = width;
  const ImRect strip(0, 0, w, kTitleStripHeight);
  widgets::paint_gradient_rect(list, strip, 0, platform::gui::rgb_alpha(0xF4, 0xFA, 0xFF, 224),
                               with_alpha(kWhite, 190));
  const ImU32 line = platform::gui::to_vertex_color(with_alpha(palette[0], 10));
  for (float y = strip.Min.y; y < strip.Max.y; y += 4) list->AddRectFilled(ImVec2(0, y), ImVec2(w, y + 1), line);
  widgets::paint_gradient_rect(list, ImRect(0, 0, w, kTitleStripHeight * 0.6f), 0, with_alpha(kWhite, 110),
                               platform::gui::kTransparent);
  list->AddRectFilled(ImVec2(0, strip.Max.y - 2), ImVec2(w, strip.Max.y - 1),
                      platform::gui::to_vertex_color(with_alpha(kWhite, 150)));
  const float cy = kTitleStripHeight * 0.5f;
  clicks.close = widgets::titlebar_button(list, 1, ImVec2(w - 16, cy), palette);
  clicks.minimise = widgets::titlebar_button(list, 0, ImVec2(w - 16 - 26, cy), palette);
  // The strip's own area comes after the buttons, which therefore keep their clicks.
  const widgets::Response r = widgets::interact("titlebar:strip", strip, true);
  if (r.held && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
    if (!strip_drag_started_) {
      strip_drag_started_ = true;
      clicks.drag_started = true;
      window.send({WindowCommand::Kind::StartDrag,
                   primary_pressed_at_.value_or(ImGui::GetIO().MouseClickedPos[ImGuiMouseButton_Left])});
    }
  } else if (!r.held) {
    strip_drag_started_ = false;
  }
  return clicks;
}

void TitleStrip::raw_input_hook(std::vector<platform::gui::RawInputEvent>& events) {
  using K = platform::gui::RawInputEvent::Kind;
  for (const auto& e : events)
    if (e.kind == K::PointerButton && e.button == 0 && e.pressed) primary_pressed_at_ = e.pos;
  if (!release_pointer_once_) return;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->kind != K::PointerMoved && it->kind != K::PointerButton) continue;
    release_pointer_once_ = false;
    platform::gui::RawInputEvent release;
    release.kind = K::PointerButton;
    release.pos = it->pos;
    release.button = 0;
    release.pressed = false;
    release.modifiers = it->modifiers;
    events.push_back(release);
    return;
  }
}

void keep_fixed_size(platform::gui::WindowControl& window, bool& configured, ImVec2 size) {
  if (!configured) {
    configured = true;
    window.send({WindowCommand::Kind::Resizable, {}, false});
    window.send({WindowCommand::Kind::MinInnerSize, size});
    window.send({WindowCommand::Kind::MaxInnerSize, size});
    window.send({WindowCommand::Kind::TitlebarButtons, {}, true, true, false});
  }
  if (window.maximized()) {
    window.send({WindowCommand::Kind::Maximized, {}, false});
    window.send({WindowCommand::Kind::InnerSize, size});
  } else {
    const ImVec2 now = window.content_size();
    if (std::abs(now.x - size.x) > 1.5f || std::abs(now.y - size.y) > 1.5f)
      window.send({WindowCommand::Kind::InnerSize, size});
  }
}

MenuKeys menu_shortcuts() {
  // The toolkit's SDL backend indexes keys by scancode.
  const ImGuiIO& io = ImGui::GetIO();
  MenuKeys keys;
  keys.quit = io.KeyCtrl && ImGui::IsKeyPressed(SDL_SCANCODE_Q, false);
  keys.hide = io.KeyCtrl && ImGui::IsKeyPressed(SDL_SCANCODE_H, false);
  keys.about = ImGui::IsKeyPressed(SDL_SCANCODE_F1, false);
  return keys;
}

}  // namespace pocklet_sync_gui::chrome
