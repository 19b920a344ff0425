// A stand-in for the launcher's update step, built twice (PROBE_VERSION 1 and 2): it runs
// one update of a tree, printing each progress event, and can hold still at a chosen event
// so a test can kill it there. With --self it is the running executable of the run, and
// afterwards starts its own path again to show which program now lies there.
//
// update_probe --root R --state S --url U --ca CA [--self] [--pause-at EVENT] [--version]

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/child_guard.hpp"
#include "platform/current_exe.hpp"
#include "update-client/http_source.hpp"
#include "update-client/update_run.hpp"

namespace {

const char* event_name(const update_client::ProgressEvent& event) {
  static constexpr const char* kNames[] = {"Started", "UpToDate", "Downloading", "Verifying", "Applying", "Finished"};
  return kNames[event.index()];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace update_client;
  std::string root, state, url, ca, pause_at;
  bool self = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--version") {
      std::printf("version %d\n", PROBE_VERSION);
      return 0;
    }
    if (arg == "--root") root = value();
    if (arg == "--state") state = value();
    if (arg == "--url") url = value();
    if (arg == "--ca") ca = value();
    if (arg == "--pause-at") pause_at = value();
    if (arg == "--self") self = true;
  }
  std::printf("version %d\n", PROBE_VERSION);
  std::fflush(stdout);

  UpdaterConfig config;
  config.root = root;
  config.state = state;
  config.staging = std::filesystem::path(state) / "staging";
  if (self) {
    if (auto exe = platform::current_exe()) config.running_exe = *exe;
  }
  HttpOptions options;
  options.ca_file = ca;
  config.source = std::make_unique<HttpSource>(url, options);
  auto report = update_run(config, [&](ProgressEvent event) {
    std::printf("event %s\n", event_name(event));
    std::fflush(stdout);
    if (pause_at == event_name(event)) {
      std::printf("paused\n");
      std::fflush(stdout);
      char c;
      while (::read(0, &c, 1) > 0) {
      }
    }
  });
  if (!report) {
    std::printf("result error %s\n", update_error_display(report.error()).c_str());
    return 1;
  }
  std::printf("result ok up_to_date=%d self_updated=%d\n", report->up_to_date, report->self_updated);
  if (self && config.running_exe) {
    std::printf("still running version %d\n", PROBE_VERSION);
    std::fflush(stdout);
    auto again = platform::spawn({config.running_exe->string(), "--version"});
    if (again) (void)again->wait();
  }
  return 0;
}
