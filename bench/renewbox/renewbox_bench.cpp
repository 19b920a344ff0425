// The update worker against what it is asked to do.
//
// BM_MockBuiltinRun: StartBuiltin on the mock handheld, Continue as soon as Ready arrives,
// until Done: 512 page reads into the backup, the backup file written and flushed, three
// patch pages and page 0 written. The worker pauses 10 ms after every pass that is not a
// backup read or a page write; such a run has four of them (after the acquisition, after the
// last read, after the last write, after Done), which BM_PartPauses makes on its own. The
// difference is the run's own work. The backup goes to the folder named by the first
// argument (default: a scratch folder under /tmp), so the flush of a real disk can be compared
// with a memory file system (/dev/shm).
//
// BM_IdleWorkerCpu: processor time an idle worker takes per second of wall time, next to
// BM_BareSleeper, a thread that does nothing but sleep in 10 ms steps.

#include <pthread.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "renewbox/worker.hpp"
#include "scratch/scratch.hpp"

namespace {

using namespace renewbox;
using namespace std::chrono_literals;

std::filesystem::path g_backups;

struct Worker {
  CommandSender commands;
  EventReceiver events;
  std::thread thread;

  Worker() {
    auto [command_tx, command_rx] = common::channel<ReflashCommand>();
    auto [event_tx, event_rx] = common::channel<ReflashEvent>();
    commands = std::move(command_tx);
    events = std::move(event_rx);
    auto services = default_session_services();
    services.backups_folder = [] { return g_backups; };
    thread = std::thread(reflash_worker_main, std::move(command_rx), std::move(event_tx), std::function<void()>{},
                         RenewboxSettings{true, HelperPreference::Default}, std::move(services));
  }
  ~Worker() {
    (void)commands.send(command::Shutdown{});
    thread.join();
  }
  template <class E>
  bool until() {
    for (;;) {
      auto e = events.recv_for(10s);
      if (!e) return false;
      if (std::holds_alternative<E>(*e)) return true;
      if (std::holds_alternative<event::Failed>(*e)) return false;
    }
  }
};

double thread_cpu_seconds(std::thread& t) {
  clockid_t clock;
  if (pthread_getcpuclockid(t.native_handle(), &clock) != 0) return 0;
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_MockBuiltinRun(benchmark::State& state) {
  Worker worker;
  std::this_thread::sleep_for(50ms);
  for (auto _ : state) {
    (void)worker.commands.send(command::StartBuiltin{});
    if (!worker.until<event::Ready>()) return state.SkipWithError("no Ready");
    (void)worker.commands.send(command::Continue{});
    if (!worker.until<event::Done>()) return state.SkipWithError("no Done");
    state.PauseTiming();
    std::this_thread::sleep_for(30ms);  // the worker settles back into its idle pauses
    std::filesystem::remove_all(g_backups);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MockBuiltinRun)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PartPauses(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < 4; ++i) std::this_thread::sleep_for(10ms);
  }
}
BENCHMARK(BM_PartPauses)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleWorkerCpu(benchmark::State& state) {
  Worker worker;
  for (auto _ : state) {
    const double before = thread_cpu_seconds(worker.thread);
    std::this_thread::sleep_for(1s);
    state.counters["cpu_per_second"] = thread_cpu_seconds(worker.thread) - before;
  }
}
BENCHMARK(BM_IdleWorkerCpu)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareSleeper(benchmark::State& state) {
  std::atomic<bool> stop{false};
  std::thread sleeper([&] {
    while (!stop) std::this_thread::sleep_for(10ms);
  });
  for (auto _ : state) {
    const double before = thread_cpu_seconds(sleeper);
    std::this_thread::sleep_for(1s);
    state.counters["cpu_per_second"] = thread_cpu_seconds(sleeper) - before;
  }
  stop = true;
  sleeper.join();
}
BENCHMARK(BM_BareSleeper)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pocklet_test::ScratchDir scratch("rbx-bench");
  g_backups = (argc > 1 ? std::filesystem::path(argv[1]) : scratch.path()) / "backups";
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
