#include "pocklet-sync-gui/sync_main.hpp"

#include "common/command_line.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "gui-kit/chrome.hpp"
#include "platform/core_dumps.hpp"
#include "platform/gui/window.hpp"
#include "platform/product_dirs.hpp"
#include "platform/signals.hpp"
#include "pocklet-sync-gui/sync_app.hpp"
#include "pocklet-sync/logging.hpp"
#include "pocklet-sync/session.hpp"
#include "pocklet-sync/settings.hpp"
#include "pocklet-device/usage.hpp"

#include <fmt/format.h>

#include <cstring>

namespace pocklet_sync_gui {

std::string sync_usage() {
  constexpr std::size_t kColumn = 29;
  using common::command_line::usage_entry;
  return std::string("Usage: pocklet-sync [--help | --version]\n"
                     "\n"
                     "Pocklet Sync carries the character of the attached Pocklet handheld (or of a\n"
                     "running vrel2's emulated USB cable) into the online world and back. It takes no\n"
                     "other arguments.\n"
                     "\n"
                     "Settings: quenby.ini beside the program ([sync] host = ..., port = ...).\n"
                     "Environment:\n") +
         usage_entry("POCKLET_LOG", fmt::format("the log filter (default \"{}\")", pocklet_sync::logging::kDefaultFilter),
                     kColumn) +
         usage_entry("NO_COLOR", "any value: no colours on standard error", kColumn) +
         pocklet_device::environment_usage(kColumn) + platform::product_dirs_usage(kColumn) +
         platform::gui::test_hooks_usage(kColumn) +
         fmt::format("Log file: {}\n", pocklet_sync::logging::log_file_path().string());
}

int sync_main(int argc, char** argv) {
  const auto args = common::command_line::arguments(argc, argv);
  if (auto answered = common::command_line::answer_help_or_version(args, "pocklet-sync", sync_usage())) {
    return *answered;
  }
  // The password lives in this process while a run lasts; no core file may carry it away.
  const int core_error = platform::disable_core_dumps();
  platform::ignore_sigpipe();  // a write to a closed socket fails instead of ending the program
  pocklet_sync::logging::logging_init();
  if (core_error != 0) {
    common::log::warn("pocklet_sync_gui::app", "could not turn core dumps off: {}", common::os_error_message(core_error));
  }
  auto settings = pocklet_sync::settings::load_sync_settings();
  return gui_kit::chrome::run_window(sync_window_options(), [&](platform::gui::CreationContext& creation) {
    return std::make_unique<SyncApp>(creation, std::move(settings),
                                     [](pocklet_sync::CommandReceiver commands, pocklet_sync::EventSender events,
                                        pocklet_sync::SyncSettings s, pocklet_device::SocketInterrupt interrupt) {
                                       pocklet_sync::session::sync_worker_main(std::move(commands), std::move(events),
                                                                               std::move(s), std::move(interrupt));
                                     });
  });
}

}  // namespace pocklet_sync_gui
