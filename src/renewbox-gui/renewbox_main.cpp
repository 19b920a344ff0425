#include "renewbox-gui/renewbox_main.hpp"

#include <fmt/format.h>


#include "common/command_line.hpp"
#include "common/log.hpp"
#include "platform/file_dialog.hpp"
#include "platform/gui/png.hpp"
#include "platform/gui/window.hpp"
#include "platform/product_dirs.hpp"
#include "platform/signals.hpp"
#include "gui-kit/chrome.hpp"
#include "renewbox-gui/app.hpp"
#include "renewbox-gui/logging.hpp"
#include "renewbox-gui/settings.hpp"
#include "pocklet-device/usage.hpp"
#include "renewbox/worker.hpp"

namespace renewbox_gui {

platform::gui::WindowOptions renewbox_window_options() {
  return gui_kit::chrome::fixed_window_options("Renewbox", "renewbox", "renewbox_gui::app", kZoom);
}

std::string renewbox_usage() {
  constexpr std::size_t kColumn = 29;
  using common::command_line::usage_entry;
  return std::string("Usage: renewbox [--help | --version]\n"
                     "\n"
                     "Renewbox identifies the attached Pocklet handheld (or a running vrel2's emulated\n"
                     "USB cable), backs up its flash and brings its firmware up to date. It takes no\n"
                     "other arguments.\n"
                     "\n"
                     "Environment:\n") +
         usage_entry("RENEWBOX_MOCK", "1, on, yes or true: an in-memory handheld instead of a real one", kColumn) +
         usage_entry("POCKLET_LOG", fmt::format("the log filter (default \"{}\")", kDefaultLogFilter), kColumn) +
         usage_entry("NO_COLOR", "any value: no colours on standard error", kColumn) +
         pocklet_device::environment_usage(kColumn) + platform::product_dirs_usage(kColumn) +
         platform::gui::test_hooks_usage(kColumn) + fmt::format("Log file: {}\n", log_file_path().string());
}

int renewbox_main(int argc, char** argv) {
  const auto args = common::command_line::arguments(argc, argv);
  if (auto answered = common::command_line::answer_help_or_version(args, "renewbox", renewbox_usage())) {
    return *answered;
  }
  platform::ignore_sigpipe();  // a write to a helper that went away fails instead of ending the program
  renewbox_logging_init();
  const renewbox::RenewboxSettings settings = settings_from_environment();
  return gui_kit::chrome::run_window(renewbox_window_options(), [&](platform::gui::CreationContext& creation) {
    return std::make_unique<RenewboxApp>(
        creation, settings,
        [](renewbox::CommandReceiver commands, renewbox::EventSender events, std::function<void()> repaint,
           renewbox::RenewboxSettings s) {
          renewbox::reflash_worker_main(std::move(commands), std::move(events), std::move(repaint), s);
        },
        [](const std::optional<std::filesystem::path>& start,
           std::stop_token stop) -> std::optional<std::filesystem::path> {
          auto answer = platform::open_file_dialog(start, stop);
          if (!answer) {
            common::log::warn("renewbox_gui::app", "the file dialog could not be shown: {}", answer.error());
            return std::nullopt;
          }
          return *answer;
        });
  });
}

}  // namespace renewbox_gui
