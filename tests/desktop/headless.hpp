#pragma once
// The emulator window's application without a display: a bare toolkit context with the real
// fonts, a window control that records commands, and frames run by hand. The emulation thread,
// its files and its USB endpoint are real; only audio is left out.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "core/host/host_services.hpp"
#include "desktop/desktop_app.hpp"

namespace desktop_test {

struct RecordingWindow final : platform::gui::WindowControl {
  bool close = false;
  std::vector<platform::gui::WindowCommand> sent;
  bool close_requested() const override { return close; }
  bool minimized() const override { return false; }
  bool occluded() const override { return false; }
  bool maximized() const override { return false; }
  ImVec2 content_size() const override { return {800, 500}; }
  bool wayland_display() const override { return false; }
  void send(platform::gui::WindowCommand c) override { sent.push_back(c); }
};

// The open dialog's toolkit window, or null.
inline ImGuiWindow* open_dialog() {
  auto& stack = ImGui::GetCurrentContext()->OpenPopupStack;
  for (int i = stack.Size - 1; i >= 0; --i)
    if (stack[i].Window && (stack[i].Window->Flags & ImGuiWindowFlags_Modal)) return stack[i].Window;
  return nullptr;
}

class Headless {
 public:
  explicit Headless(desktop::CliOptions options = {},
                    const std::function<void(desktop::AppServices&)>& adjust = {}) {
    imgui_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(800, 500);
    platform::gui::CreationContext creation;
    creation.install_fonts = [&](const platform::gui::FontRequest& request) {
      fonts_ = std::make_shared<platform::gui::FontSet>(*io.Fonts, request);
    };
    desktop::AppServices services;
    services.emu_services = [] {
      auto s = core::host::desktop_emu_services();
      s.open_audio = {};
      return s;
    };
    services.key_held = [this](desktop::KeyCode k) { return held.count(k) > 0; };
    services.set_title = [this](const std::string& t) { title = t; };
    if (adjust) adjust(services);
    app = std::make_unique<desktop::DesktopApp>(creation, std::move(options), std::move(services));
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    context_ = std::make_unique<platform::gui::Context>(fonts_);
  }
  ~Headless() {
    app.reset();
    ImGui::DestroyContext(imgui_);
  }

  void frame() {
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    app->update(*context_, window);
    ImGui::Render();
  }
  // Runs frames until `done` holds or the time is up.
  bool frames_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // A left click at `at`: the pointer moves there, presses and lets go, a frame each.
  void click(ImVec2 at) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
  }

  std::unique_ptr<desktop::DesktopApp> app;
  RecordingWindow window;
  std::set<desktop::KeyCode> held;
  std::string title;

 private:
  ImGuiContext* imgui_ = nullptr;
  std::shared_ptr<platform::gui::FontSet> fonts_;
  std::unique_ptr<platform::gui::Context> context_;
};

}  // namespace desktop_test
