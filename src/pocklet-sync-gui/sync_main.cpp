#include "pocklet-sync-gui/sync_main.hpp"

#include "common/log.hpp"
#include "platform/core_dumps.hpp"
#include "platform/gui/window.hpp"
#include "platform/signals.hpp"
#include "pocklet-sync-gui/sync_app.hpp"
#include "pocklet-sync/logging.hpp"
#include "pocklet-sync/session.hpp"
#include "pocklet-sync/settings.hpp"

#include <cstdio>
#include <cstring>

namespace pocklet_sync_gui {

int sync_main() {
  // The password lives in this process while a run lasts; no core file may carry it away.
  const int core_error = platform::disable_core_dumps();
  platform::ignore_sigpipe();  // a write to a closed socket fails instead of ending the program
  pocklet_sync::logging::logging_init();
  if (core_error != 0) {
    common::log::warn("pocklet_sync_gui::app", "could not turn core dumps off: {}", std::strerror(core_error));
  }
  auto settings = pocklet_sync::settings::load_sync_settings();
  auto options = sync_window_options();
  platform::gui::read_test_hooks_from_environment(options);
  auto result = platform::gui::run_event_loop(std::move(options), [&](platform::gui::CreationContext& creation) {
    return std::make_unique<SyncApp>(creation, std::move(settings),
                                     [](pocklet_sync::CommandReceiver commands, pocklet_sync::EventSender events,
                                        pocklet_sync::SyncSettings s) {
                                       pocklet_sync::session::sync_worker_main(std::move(commands), std::move(events),
                                                                               std::move(s));
                                     });
  });
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace pocklet_sync_gui
