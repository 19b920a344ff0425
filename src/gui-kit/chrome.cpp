#include "gui-kit/chrome.hpp"

#include "common/log.hpp"
#include "gui-kit/keys.hpp"
#include "platform/gui/png.hpp"


#include <cmath>
#include <cstdio>

namespace platform::gui::embedded {
std::span<const unsigned char> logo_png();
std::span<const unsigned char> icon_png();
}  // namespace platform::gui::embedded

namespace gui_kit::chrome {

using platform::gui::WindowCommand;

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
  const ImGuiIO& io = ImGui::GetIO();
  MenuKeys pressed;
  pressed.quit = io.KeyCtrl && ImGui::IsKeyPressed(keys::kQ, false);
  pressed.hide = io.KeyCtrl && ImGui::IsKeyPressed(keys::kH, false);
  pressed.about = ImGui::IsKeyPressed(keys::kF1, false);
  return pressed;
}

platform::gui::FontRequest font_request(float zoom) {
  return {platform::gui::suite_font_faces(), theme::font_families(), {11.0f}, zoom};
}

platform::gui::WindowOptions fixed_window_options(std::string title, std::string app_id, std::string_view log_target,
                                                  float zoom) {
  platform::gui::WindowOptions options;
  options.title = std::move(title);
  options.app_id = std::move(app_id);
  options.inner_size = ImVec2(576.0f, 367.2f);
  options.resizable = false;
  options.msaa_samples = 4;
  options.reuse_unchanged_ui = true;  // the windows' pictures change only with their draw data
  options.fonts = font_request(zoom);
  if (auto icon = platform::gui::decode_png(platform::gui::embedded::icon_png())) {
    options.icon = std::move(*icon);
  } else {
    common::log::error(log_target, "failed to decode the embedded window icon: {}", icon.error());
  }
  return options;
}

int run_window(platform::gui::WindowOptions options, const platform::gui::AppCreator& creator) {
  platform::gui::read_test_hooks_from_environment(options);
  auto result = platform::gui::run_event_loop(std::move(options), creator);
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}

Logo set_up_window_look(platform::gui::CreationContext& creation, float zoom) {
  if (creation.install_fonts)
    creation.install_fonts(font_request(zoom));
  theme::apply_style();
  // A focused button is pressed with the keyboard too (Space activates the focused item).
  ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  Logo logo;
  if (creation.upload_texture) {
    if (auto picture = platform::gui::decode_png(platform::gui::embedded::logo_png())) {
      logo.texture = creation.upload_texture(*picture);
      logo.size = ImVec2(static_cast<float>(picture->width), static_cast<float>(picture->height));
    }
  }
  return logo;
}

}  // namespace gui_kit::chrome
