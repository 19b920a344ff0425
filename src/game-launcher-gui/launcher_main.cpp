#include "game-launcher-gui/launcher_main.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/command_line.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "game-launcher/instance_lock.hpp"
#include "game-launcher/launcher_paths.hpp"
#include "gui-kit/chrome.hpp"
#include "platform/core_dumps.hpp"
#include "platform/gui/error_box.hpp"
#include "platform/signals.hpp"
#include "platform/product_dirs.hpp"

namespace game_launcher_gui {

platform::gui::WindowOptions launcher_window_options() {
  platform::gui::WindowOptions options;
  options.title = "Pocklet Tessarine";
  options.app_id = "PockletTessarine";
  options.inner_size = ImVec2(912.0000610351562f, 485.1000061035156f);
  options.resizable = false;
  options.msaa_samples = 4;
  options.reuse_unchanged_ui = true;  // its picture changes only with its draw data
  options.icon = window_icon();
  options.fonts = launcher_font_request();
  return options;
}

std::filesystem::path log_file_path() {
  return platform::product_dirs_resolve("launcher").state / kLogFileName;
}

common::log::Setup logging_setup() {
  common::log::Setup setup;
  setup.default_filter = std::string(kDefaultLogFilter);
  setup.default_stderr_filter = std::string(kDefaultStderrFilter);
  setup.log_file = log_file_path();
  setup.init_target = "game_launcher";
  setup.program = "pocklet-tessarine";
  return setup;
}

std::string launcher_usage() {
  return fmt::format(
      "Usage: pocklet-tessarine [--help | --version]\n"
      "\n"
      "The Pocklet Tessarine launcher keeps the installed suite up to date and starts its\n"
      "programs from the folders beside it. It takes no other arguments; one launcher runs per\n"
      "installed folder.\n"
      "\n"
      "Environment:\n"
      "  POCKLET_LOG             the log filter (default \"{}\" on standard error and\n"
      "                          \"{}\" in the log file)\n"
      "  NO_COLOR                any value: no colours on standard error\n"
      "  POCKLET_UPDATE_URL      the update service (an https:// address)\n"
      "  POCKLET_INSTALL_ROOT    the tree to keep current and start programs from, in place of\n"
      "                          the launcher's own folder\n"
      "  POCKLET_FRAME_DEBUG     any value: describe the first frames on standard error\n"
      "  POCKLET_TESSARINE_HOME  one folder for all the suite's per-user folders\n"
      "Log file: {}\n",
      kDefaultStderrFilter, kDefaultLogFilter, log_file_path().string());
}

int launcher_main(int argc, char** argv) {
  // The account forms hold passwords in this process; no core file may carry them away.
  const int core_error = platform::disable_core_dumps();
  const auto args = common::command_line::arguments(argc, argv);
  if (auto answered = common::command_line::answer_help_or_version(args, "pocklet-tessarine", launcher_usage())) {
    return *answered;
  }
  platform::ignore_sigpipe();
  if (!common::log::install(logging_setup())) {
    std::fputs("Unable to install global subscriber\n", stderr);
    return 1;
  }
  if (core_error != 0) {
    common::log::error("game_launcher", "could not turn core dumps off: {}", common::os_error_message(core_error));
  }
  (void)game_launcher::own_exe_path();  // captured before anything else runs
  const std::filesystem::path root = game_launcher::decide_install_root();
  const std::filesystem::path state = game_launcher::update_state_dir(root);
  auto children = std::make_shared<game_launcher::ChildRegistry>();
  auto lock = game_launcher::decide_instance_lock(state);
  if (lock.exit_status) {
    // Started from the desktop nobody reads standard error: a launcher that cannot run says
    // so on the screen. (A launcher that already runs is the answer itself: it stays silent.)
    if (*lock.exit_status != 0) (void)platform::gui::show_error_box("Pocklet Tessarine", lock.message);
    return *lock.exit_status;
  }

  LauncherServices services = program_services(root);
  LauncherHandover handover;
  if (services.start_update_check) handover.update_rx = services.start_update_check(root);
  handover.install_root = root;
  handover.children = children;
  handover.lock = std::move(lock.lock);

  const int status = gui_kit::chrome::run_window(launcher_window_options(), [&](platform::gui::CreationContext& c) {
    return std::make_unique<LauncherApp>(c, std::move(handover), std::move(services));
  });
  // Without a window the services are still here: their threads end before the lock goes.
  services = {};
  return status;
}

}  // namespace game_launcher_gui
