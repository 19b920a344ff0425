// One figure of one window per run, for bench/gui/compare-windows.sh, which runs the sync
// window and the bare comparator side by side under the same X server and prints ratios:
//   bench_gui_window_figures <sync|bare> frames  <msaa>           mean milliseconds per frame, uncapped
// ("sync-unlayered" is the sync window drawing its UI straight into the window every frame.)
//   bench_gui_window_figures <sync|bare> idle    <msaa> <fps> <s> processor share at a frame cap
//   bench_gui_window_figures <sync|bare> hidden  <msaa> <s>       processor share while hidden (unmapped)
//   bench_gui_window_figures <sync|bare> startup <msaa>           wall-clock time of the first shown frame
// Every run also prints its peak resident memory.
#include "bare_window.hpp"
#include "pocklet-sync-gui/sync_app.hpp"

#include <SDL.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using namespace pocklet_sync_gui;

void idle_worker(pocklet_sync::CommandReceiver commands, pocklet_sync::EventSender, pocklet_sync::SyncSettings) {
  while (auto c = commands.recv())
    if (std::holds_alternative<pocklet_sync::SyncCommand::Quit>(c->kind)) break;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
double wall() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
double realtime() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// The measuring step after each frame: returns false to stop; sets hide to hide the window.
struct Meter {
  std::string figure;
  double seconds = 2;
  int warm = 5;
  int frames = 0;
  double cpu0 = 0, wall0 = 0;
  double result = 0;
  bool step(int frame, bool& hide) {
    if (figure == "startup") {
      result = realtime();
      return false;
    }
    if (frame == warm) {
      cpu0 = cpu_seconds();
      wall0 = wall();
      if (figure == "hidden") hide = true;
    }
    if (frame < warm) return true;
    ++frames;
    const double elapsed = wall() - wall0;
    if (figure == "frames") {
      if (frames < 200) return true;
      result = elapsed * 1000.0 / frames;
      return false;
    }
    if (elapsed < seconds) return true;
    result = (cpu_seconds() - cpu0) / elapsed;
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <sync|bare> <frames|idle|hidden|startup> <msaa> [fps] [seconds]\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  Meter meter;
  meter.figure = argv[2];
  const int msaa = std::atoi(argv[3]);
  double fps = 0;
  if (meter.figure == "idle") {
    fps = argc > 4 ? std::atof(argv[4]) : 10;
    meter.seconds = argc > 5 ? std::atof(argv[5]) : 3;
  } else if (meter.figure == "hidden") {
    fps = 10;
    meter.seconds = argc > 4 ? std::atof(argv[4]) : 3;
  }
  if (kind == "bare") {
    bench_gui::BareOptions options;
    options.msaa_samples = msaa;
    options.frame_rate = fps;
    options.after_frame = [&](int frame, bool& hide) { return meter.step(frame, hide); };
    if (!bench_gui::run_bare_window(options)) return 1;
  } else {
    auto options = sync_window_options();
    options.msaa_samples = msaa;
    if (kind == "sync-unlayered") options.reuse_unchanged_ui = false;
    options.max_frame_rate = options.software_idle_frame_rate = fps;
    options.fixed_time_step = meter.figure == "frames";
    options.test_hook = [&](platform::gui::TestFrame& frame) {
      frame.animate = fps == 0;  // capped runs are paced by the window's own repaint requests
      bool hide = false;
      frame.exit = !meter.step(frame.index, hide);
      if (hide) SDL_HideWindow(SDL_GL_GetCurrentWindow());
    };
    auto result = platform::gui::run_event_loop(options, [&](platform::gui::CreationContext& creation) {
      return std::make_unique<SyncApp>(creation, pocklet_sync::SyncSettings{}, idle_worker);
    });
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().c_str());
      return 1;
    }
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%s %.6f peak_rss_mb %.1f\n", meter.figure.c_str(), meter.result, usage.ru_maxrss / 1024.0);
  return 0;
}
