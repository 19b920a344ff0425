// Run under an X server: xvfb-run -a ./bench_gui_frames
// Each iteration is one whole loop pass: input, toolkit frame, GL passes and buffer swap.
#include "pocklet-sync-gui/sync_app.hpp"

#include <benchmark/benchmark.h>
#include <imgui.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>

namespace {

using namespace pocklet_sync_gui;

// The worker is not under test: it only waits for Quit.
void idle_worker(pocklet_sync::CommandReceiver commands, pocklet_sync::EventSender, pocklet_sync::SyncSettings,
                 pocklet_device::SocketInterrupt) {
  while (auto c = commands.recv())
    if (std::holds_alternative<pocklet_sync::SyncCommand::Quit>(c->kind)) break;
}

// The sync window with the background pass left out.
struct WithoutGrid final : platform::gui::Application {
  std::unique_ptr<SyncApp> inner;
  void logic(platform::gui::Context& c, platform::gui::WindowControl& w) override { inner->logic(c, w); }
  void update(platform::gui::Context& c, platform::gui::WindowControl& w) override { inner->update(c, w); }
  std::array<float, 4> clear_color() const override { return inner->clear_color(); }
};

struct Demo final : platform::gui::Application {
  void update(platform::gui::Context&, platform::gui::WindowControl&) override { ImGui::ShowDemoWindow(); }
};

enum class Kind { SyncWithGrid, SyncWithoutGrid, ToolkitDemo };

std::unique_ptr<platform::gui::Application> make(Kind kind, platform::gui::CreationContext& creation) {
  if (kind == Kind::ToolkitDemo) return std::make_unique<Demo>();
  auto app = std::make_unique<SyncApp>(creation, pocklet_sync::SyncSettings{}, idle_worker);
  if (kind == Kind::SyncWithGrid) return app;
  auto wrapper = std::make_unique<WithoutGrid>();
  wrapper->inner = std::move(app);
  return wrapper;
}

void frames(benchmark::State& state, Kind kind, int msaa_samples) {
  auto options = sync_window_options();
  options.msaa_samples = msaa_samples;
  options.max_frame_rate = 0;  // uncapped: the frame's own cost
  options.software_idle_frame_rate = 0;
  options.fixed_time_step = true;
  int warm = 0;
  options.test_hook = [&](platform::gui::TestFrame& frame) {
    if (warm < 5) {  // the first frames compile shaders
      ++warm;
      return;
    }
    if (!state.KeepRunning()) frame.exit = true;
  };
  auto result = platform::gui::run_event_loop(options, [&](auto& creation) { return make(kind, creation); });
  if (!result) state.SkipWithError(result.error().c_str());
}
// The window asks for 4 samples per pixel; the single-sample runs show what that costs.
BENCHMARK_CAPTURE(frames, sync_with_grid, Kind::SyncWithGrid, 4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(frames, sync_without_grid, Kind::SyncWithoutGrid, 4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(frames, toolkit_demo, Kind::ToolkitDemo, 4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(frames, sync_with_grid_1x, Kind::SyncWithGrid, 0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(frames, sync_without_grid_1x, Kind::SyncWithoutGrid, 0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(frames, toolkit_demo_1x, Kind::ToolkitDemo, 0)->UseRealTime()->Unit(benchmark::kMillisecond);

// Processor time of the whole process (the software rasteriser's threads included) or of the
// calling (window) thread alone.
double cpu_seconds(int who = RUSAGE_SELF) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The idle window at the loop's idle cap (10 frames per second on a software rasteriser, else
// 60): frames shown, and the share of one
// processor used by the whole process and by the window thread alone, over two seconds. Under
// Xvfb the difference is Mesa's software rasteriser, which a graphics card would do instead.
void idle_window(benchmark::State& state) {
  for (auto _ : state) {
    auto options = sync_window_options();
    if (state.range(0) >= 0)
      options.max_frame_rate = options.software_idle_frame_rate = static_cast<double>(state.range(0));
    if (state.range(1) >= 0) options.msaa_samples = static_cast<int>(state.range(1));
    int frames_shown = 0;
    double cpu_start = 0, thread_start = 0;
    auto wall_start = std::chrono::steady_clock::now();
    options.test_hook = [&](platform::gui::TestFrame& frame) {
      frame.animate = false;  // the window's own repaint requests pace it
      if (frame.index == 5) {
        cpu_start = cpu_seconds();
        thread_start = cpu_seconds(RUSAGE_THREAD);
        wall_start = std::chrono::steady_clock::now();
      }
      if (frame.index >= 5) ++frames_shown;
      if (std::chrono::steady_clock::now() - wall_start > std::chrono::seconds(2) && frame.index > 5) frame.exit = true;
    };
    auto result = platform::gui::run_event_loop(options, [&](auto& creation) {
      return make(Kind::SyncWithGrid, creation);
    });
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    if (!result) state.SkipWithError(result.error().c_str());
    state.counters["frames_per_second"] = frames_shown / wall;
    state.counters["cpu_share"] = (cpu_seconds() - cpu_start) / wall;
    state.counters["window_thread_cpu_share"] = (cpu_seconds(RUSAGE_THREAD) - thread_start) / wall;
  }
}
// Arguments: the frame cap, idle frames included (-1: the window's own choice) and the samples per pixel (-1: the
// window's own choice).
BENCHMARK(idle_window)->Args({-1, -1})->Args({60, 4})->Args({20, 4})->Args({20, 0})
    ->ArgNames({"cap", "msaa"})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
