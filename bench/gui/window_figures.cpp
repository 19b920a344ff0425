// One figure of one window per run, for bench/gui/compare-windows.sh, which runs a window of
// the suite and the bare comparator of the same size side by side under the same X server and
// prints ratios:
//   bench_gui_window_figures <kind> frames   <msaa>           mean milliseconds per frame, uncapped
//   bench_gui_window_figures <kind> changing <msaa>           the same while the worker reports
//                                                             progress all the time (a bar grows)
//   bench_gui_window_figures <kind> idle     <msaa> <fps> <s> processor share at a frame cap
//   bench_gui_window_figures <kind> hidden   <msaa> <s>       processor share while hidden (unmapped)
//   bench_gui_window_figures <kind> startup  <msaa>           wall-clock time of the first shown frame
// Kinds: sync, launcher, renewbox (the windows as their programs open them), bare (the
// comparator at the sync window's size, which is renewbox's too), bare-launcher (at the
// launcher's), the bare kinds with "-layered" (the comparator with the suite's scheme: a
// single-sample window and the UI drawn with <msaa> samples into a layer laid over it, every
// frame), and the suite's kinds with "-unlayered" (the window drawing its UI straight into the
// window every frame instead of keeping it as a layer). The bare window's picture changes every
// frame, so its "changing" is its "frames". The launcher runs with an update check that ended
// up to date; its figures start once the splash has gone.
// Every run also prints its peak resident memory.
#include "bare_window.hpp"
#include "game-launcher-gui/launcher_main.hpp"
#include "pocklet-sync-gui/sync_app.hpp"
#include "renewbox-gui/app.hpp"
#include "renewbox-gui/renewbox_main.hpp"

#include <SDL.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using namespace pocklet_sync_gui;

void idle_worker(pocklet_sync::CommandReceiver commands, pocklet_sync::EventSender, pocklet_sync::SyncSettings,
                 pocklet_device::SocketInterrupt) {
  while (auto c = commands.recv())
    if (std::holds_alternative<pocklet_sync::SyncCommand::Quit>(c->kind)) break;
}

// The sync worker of a run reading the handheld, reporting progress every millisecond.
void progress_worker(pocklet_sync::CommandReceiver commands, pocklet_sync::EventSender events,
                     pocklet_sync::SyncSettings, pocklet_device::SocketInterrupt) {
  using pocklet_sync::SyncEvent;
  (void)events.send(SyncEvent::HandheldConnected{});
  (void)events.send(SyncEvent::ReadingHandheld{});
  for (int percent = 0;; percent = (percent + 1) % 101) {
    (void)events.send(SyncEvent::HandheldProgress{static_cast<std::uint8_t>(percent)});
    auto c = commands.recv_for(std::chrono::milliseconds(1));
    if (c ? std::holds_alternative<pocklet_sync::SyncCommand::Quit>(c->kind) : c.error() != common::RecvError::Timeout)
      break;
  }
}

// The updater's worker: idle, or writing the handheld with progress every millisecond.
renewbox_gui::WorkerMain renewbox_worker(bool progress) {
  return [progress](renewbox::CommandReceiver commands, renewbox::EventSender events, std::function<void()> repaint,
                    renewbox::RenewboxSettings) {
    using namespace renewbox::event;
    if (progress) {
      (void)events.send(Connected{});
      (void)events.send(Identified{1, 0, 1, 9});
      (void)events.send(Writing{512});
    }
    for (int step = 0;; step = (step + 1) % 1001) {
      if (progress) {
        (void)events.send(Progress{static_cast<float>(step) / 1000.0f});
        if (repaint) repaint();
      }
      auto c = progress ? commands.recv_for(std::chrono::milliseconds(1)) : commands.recv();
      if (c ? std::holds_alternative<renewbox::command::Shutdown>(*c) : c.error() != common::RecvError::Timeout) break;
    }
  };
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
  // `ready`: the window shows what is measured (frames before do not count).
  bool step(int frame, bool& hide, bool ready = true) {
    if (figure == "startup") {
      result = realtime();
      return false;
    }
    if (!ready) {
      warm = frame + 6;
      return true;
    }
    if (frame == warm) {
      cpu0 = cpu_seconds();
      wall0 = wall();
      if (figure == "hidden") hide = true;
    }
    if (frame < warm) return true;
    ++frames;
    const double elapsed = wall() - wall0;
    if (figure == "frames" || figure == "changing") {
      if (frames < 200) return true;
      result = elapsed * 1000.0 / frames;
      return false;
    }
    if (elapsed < seconds) return true;
    result = (cpu_seconds() - cpu0) / elapsed;
    return false;
  }
};

// Runs a window of the suite with the figure's options; false when it could not be opened.
bool run_window(platform::gui::WindowOptions options, Meter& meter, double fps, const platform::gui::AppCreator& make,
                const std::function<bool()>& ready) {
  options.max_frame_rate = options.software_idle_frame_rate = fps;
  options.fixed_time_step = meter.figure == "frames" || meter.figure == "changing";
  options.test_hook = [&](platform::gui::TestFrame& frame) {
    frame.animate = fps == 0;  // capped runs are paced by the window's own repaint requests
    bool hide = false;
    frame.exit = !meter.step(frame.index, hide, !ready || ready());
    if (hide) SDL_HideWindow(SDL_GL_GetCurrentWindow());
  };
  auto result = platform::gui::run_event_loop(options, make);
  if (!result) std::fprintf(stderr, "%s\n", result.error().c_str());
  return result.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <sync|launcher|renewbox|bare|bare-launcher>[-unlayered|-layered] "
                 "<frames|changing|idle|hidden|startup> <msaa> [fps] [seconds]\n", argv[0]);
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
  const bool unlayered = kind.ends_with("-unlayered");
  const bool changing = meter.figure == "changing";
  if (kind.starts_with("bare")) {
    bench_gui::BareOptions options;
    if (kind.starts_with("bare-launcher")) {
      options.width = 912;
      options.height = 485;
    }
    options.msaa_samples = msaa;
    options.layered = kind.ends_with("-layered");
    options.frame_rate = fps;
    options.after_frame = [&](int frame, bool& hide) { return meter.step(frame, hide); };
    if (!bench_gui::run_bare_window(options)) return 1;
  } else if (kind.starts_with("launcher")) {
    auto options = game_launcher_gui::launcher_window_options();
    options.msaa_samples = msaa;
    if (unlayered) options.reuse_unchanged_ui = false;
    game_launcher_gui::LauncherApp* app = nullptr;
    const bool ran = run_window(
        options, meter, fps,
        [&](platform::gui::CreationContext& creation) -> std::unique_ptr<platform::gui::Application> {
          auto [tx, rx] = common::channel<game_launcher::UpdateMessage>();
          (void)tx.send(game_launcher::UpdateFinished{game_launcher::update_outcome::UpToDate{}});
          game_launcher_gui::LauncherHandover handover;
          handover.update_rx = std::move(rx);
          auto made = std::make_unique<game_launcher_gui::LauncherApp>(creation, std::move(handover),
                                                                       game_launcher_gui::LauncherServices{});
          app = made.get();
          return made;
        },
        [&] { return app->splash().kind == game_launcher_gui::SplashPhase::Kind::Gone; });
    if (!ran) return 1;
  } else if (kind.starts_with("renewbox")) {
    auto options = renewbox_gui::renewbox_window_options();
    options.msaa_samples = msaa;
    if (unlayered) options.reuse_unchanged_ui = false;
    const bool ran = run_window(
        options, meter, fps,
        [&](platform::gui::CreationContext& creation) -> std::unique_ptr<platform::gui::Application> {
          return std::make_unique<renewbox_gui::RenewboxApp>(
              creation, renewbox::RenewboxSettings{}, renewbox_worker(changing),
              [](const std::optional<std::filesystem::path>&, std::stop_token) { return std::optional<std::filesystem::path>(); });
        },
        {});
    if (!ran) return 1;
  } else {
    auto options = sync_window_options();
    options.msaa_samples = msaa;
    if (unlayered) options.reuse_unchanged_ui = false;
    const bool ran = run_window(
        options, meter, fps,
        [&](platform::gui::CreationContext& creation) -> std::unique_ptr<platform::gui::Application> {
          return std::make_unique<SyncApp>(creation, pocklet_sync::SyncSettings{}, changing ? progress_worker : idle_worker);
        },
        {});
    if (!ran) return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%s %.6f peak_rss_mb %.1f\n", meter.figure.c_str(), meter.result, usage.ru_maxrss / 1024.0);
  return 0;
}
