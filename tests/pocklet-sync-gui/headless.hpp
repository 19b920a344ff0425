/*
 * Runs the real SyncApp in process, with a recording worker in place of the session, so that tests
 * can click, type and draw frames without a screen. Input and drawing pass through the shared
 * frames to the application, while events and commands go through the worker, which both sides
 * hold.
 */
#pragma once
// The sync window's application driven without a display, on the shared headless frames.

#include "pocklet-sync-gui/sync_app.hpp"
#include "test_worker.hpp"
#include "../platform-gui/headless_frames.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

namespace pocklet_sync_gui::testing {

using gui_test::RecordingWindow;

class Headless {
 public:
  explicit Headless(bool wayland = false)
      : worker(std::make_shared<TestWorker>()), window(frames_.window), last_repaint(frames_.last_repaint),
        content_changed(frames_.content_changed) {
    auto creation = frames_.creation(wayland);
    app = std::make_unique<SyncApp>(creation, pocklet_sync::SyncSettings{}, test_worker_main(worker));
    frames_.ready();
  }
  ~Headless() { app.reset(); }

  void frame() { frames_.frame(*app); }
  void click(ImVec2 at) { frames_.click(*app, at); }
  void key(int index) { frames_.key(*app, index); }
  void type(const std::string& text) { frames_.type(*app, text); }
  std::optional<ImVec2> find(const std::string& window_name, const std::string& label) {
    return frames_.find(*app, window_name, label);
  }

 private:
  gui_test::HeadlessFrames frames_;  // first: the toolkit context outlives the application

 public:
  std::shared_ptr<TestWorker> worker;
  // These references point into frames_, so frames_ has to be initialised before them.
  RecordingWindow& window;
  std::optional<double>& last_repaint;
  bool& content_changed;  // the last frame asked for a content repaint
  std::unique_ptr<SyncApp> app;
};

// Unscaled layout points: times 1.2 they give the pixels the end-to-end test clicks, so 190,289
// becomes 228,347.
inline const ImVec2 kPlay{190, 289};
inline const ImVec2 kAbout{414, 289};
inline const ImVec2 kClose{464, 13};
inline const ImVec2 kMinimise{438, 13};

}  // namespace pocklet_sync_gui::testing
