// One figure of one window per run, for bench/desktop/compare-windows.sh, which runs the
// emulator's window and the bare comparator of bench/gui at the same size, the same MSAA and
// the same frame cap under one X server, and prints ratios:
//   bench_desktop_window_figures <kind> startup <saves>            wall-clock time of the first frame
//   bench_desktop_window_figures <kind> frames  <saves>            mean milliseconds per frame, uncapped
//   bench_desktop_window_figures <kind> play                       the same on the play screen
//   bench_desktop_window_figures <kind> scroll  <saves>            the same while the library scrolls
//                                                                  one wheel step every frame, the
//                                                                  pointer beside the cards
//   bench_desktop_window_figures <kind> scroll-over <saves>        the same with the pointer over the
//                                                                  cards (each step may hover another)
//   bench_desktop_window_figures <kind> idle    <saves|play> <fps> <s>
//                                                                  the window's processor share at a frame cap
//   bench_desktop_window_figures <kind> per-frame <saves|play> <fps> <s>
//                                                                  processor milliseconds per frame shown at a
//                                                                  frame cap, the whole process
// Kinds: vrel2; bare (the comparator, drawing into a 4-sample window); bare-layered (the
// comparator with vrel2's scheme: a single-sample window and the UI drawn with 4 samples into
// a layer laid over it). The bare window's picture changes every frame, so its "scroll" is its
// "frames".
// The library holds <saves> save folders (nine in ten with a thumbnail); "play" runs a Brae save.
// The idle share leaves out the emulation thread ("emulator"), which is the machine's, not the
// window's; the per-frame figure counts every thread. Every run also prints its peak resident
// memory and, for the frame figures, the processor time a frame took in all threads.
#include <SDL.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../gui/bare_window.hpp"
#include "library_fixture.hpp"
#include "desktop/desktop_app.hpp"
#include "platform/gui/window.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 800, kHeight = 500;  // the emulator window's own size

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Processor seconds of this process's thread named `name` (0 when there is none).
double thread_cpu_seconds(const std::string& name) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    total += static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return total;
}

double wall() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
double realtime() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

struct Meter {
  std::string figure;
  double seconds = 3;
  int warm = 5;
  int frames = 0;
  double cpu0 = 0, emu0 = 0, wall0 = 0;
  double result = 0;
  double cpu_per_frame = 0;  // processor milliseconds a frame, every thread, for the frame figures
  // Returns false to stop.
  bool step(int frame) {
    if (figure == "startup") {
      result = realtime();
      return false;
    }
    if (frame == warm) {
      cpu0 = cpu_seconds();
      emu0 = thread_cpu_seconds("emulator");
      wall0 = wall();
    }
    if (frame < warm) return true;
    ++frames;
    const double elapsed = wall() - wall0;
    if (figure == "frames" || figure == "play" || figure.starts_with("scroll")) {
      if (frames < 200) return true;
      result = elapsed * 1000.0 / frames;
      cpu_per_frame = (cpu_seconds() - cpu0) * 1000.0 / frames;
      return false;
    }
    if (elapsed < seconds) return true;
    if (figure == "per-frame") {
      result = (cpu_seconds() - cpu0) * 1000.0 / frames;
      return false;
    }
    result = (cpu_seconds() - cpu0 - (thread_cpu_seconds("emulator") - emu0)) / elapsed;
    return false;
  }
};

// The pointer over the library, beside the cards (between the last column and the scroll bar)
// or over them, then one step of the wheel down every frame: the next frame shows the grid
// moved.
void wheel_over_library(int frame, bool over_cards) {
  SDL_Window* window = SDL_GL_GetCurrentWindow();
  SDL_Event e{};
  if (frame == 0) {
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = SDL_GetWindowID(window);
    e.motion.x = over_cards ? kWidth / 2 : kWidth - 24;
    e.motion.y = kHeight * 3 / 5;
    SDL_PushEvent(&e);
    e = {};
  }
  e.type = SDL_MOUSEWHEEL;
  e.wheel.windowID = SDL_GetWindowID(window);
  e.wheel.y = -1;
  SDL_PushEvent(&e);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <vrel2|bare|bare-layered> <startup|frames|play|scroll|scroll-over|idle|per-frame> [saves|play] "
                 "[fps] [seconds]\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  Meter meter;
  meter.figure = argv[2];
  const std::string scene = meter.figure == "play" ? "play" : argc > 3 ? argv[3] : "0";
  const bool play = scene == "play";
  double fps = 0;
  if (meter.figure == "idle" || meter.figure == "per-frame") {
    fps = argc > 4 ? std::atof(argv[4]) : 10;
    meter.seconds = argc > 5 ? std::atof(argv[5]) : 3;
  }

  const auto made = bench_desktop::make_bench_home("/tmp/vrel2-window-figures-XXXXXX");
  if (!made) return 1;
  const fs::path home = *made;
  if (!play) bench_desktop::make_library(home / "data" / "vrel2-desktop" / "saves", std::atoi(scene.c_str()));

  int status = 0;
  if (kind == "bare" || kind == "bare-layered") {
    bench_gui::BareOptions options;
    options.width = kWidth;
    options.height = kHeight;
    options.layered = kind == "bare-layered";
    options.frame_rate = fps;
    options.after_frame = [&](int frame, bool&) { return meter.step(frame); };
    if (!bench_gui::run_bare_window(options)) status = 1;
  } else {
    platform::gui::WindowOptions options = desktop::window_options();
    options.inner_size = {kWidth, kHeight};
    options.max_frame_rate = options.software_idle_frame_rate = fps;
    options.test_hook = [&](platform::gui::TestFrame& frame) {
      frame.animate = fps == 0;  // capped runs are paced by the window's own repaint requests
      frame.exit = !meter.step(frame.index);
      if (meter.figure.starts_with("scroll")) wheel_over_library(frame.index, meter.figure == "scroll-over");
    };
    auto ran = platform::gui::run_event_loop(options, [&](platform::gui::CreationContext& creation) {
      desktop::CliOptions cli;
      if (play) cli.play = "Brae";
      desktop::AppServices services;
      services.make_lcd_texture = desktop::make_gl_lcd_texture;
      services.make_image_texture = desktop::make_gl_image_texture;
      services.repaint = [handle = creation.repaint] { handle.request_repaint(); };
      return std::make_unique<desktop::DesktopApp>(creation, cli, std::move(services));
    });
    if (!ran) {
      std::fprintf(stderr, "%s\n", ran.error().c_str());
      status = 1;
    }
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%s %.6f peak_rss_mb %.1f cpu_ms_per_frame %.3f\n", meter.figure.c_str(), meter.result,
              usage.ru_maxrss / 1024.0, meter.cpu_per_frame);
  return status;
}
