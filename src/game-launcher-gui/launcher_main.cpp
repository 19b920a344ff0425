#include "game-launcher-gui/launcher_main.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/command_line.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "game-launcher/account_client.hpp"
#include "game-launcher/instance_lock.hpp"
#include "game-launcher/launcher_paths.hpp"
#include "gui-kit/chrome.hpp"
#include "platform/core_dumps.hpp"
#include "platform/gui/error_box.hpp"
#include "platform/gui/window.hpp"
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
  using common::command_line::usage_entry;
  constexpr std::size_t kColumn = 26;
  return std::string("Usage: pocklet-tessarine [--help | --version]\n"
                     "\n"
                     "The Pocklet Tessarine launcher keeps the installed suite up to date and starts\n"
                     "its programs from the folders beside it. It takes no other arguments; one\n"
                     "launcher runs per installed folder.\n"
                     "\n"
                     "Environment:\n") +
         usage_entry("POCKLET_LOG",
                     fmt::format("the log filter (default \"{}\" on standard error and \"{}\" in the log file)",
                                 kDefaultStderrFilter, kDefaultLogFilter),
                     kColumn) +
         usage_entry("NO_COLOR", "any value: no colours on standard error", kColumn) +
         usage_entry("POCKLET_UPDATE_URL", "the update service (an https:// address)", kColumn) +
         usage_entry("POCKLET_UPDATE_CA",
                     "a CA certificate file (PEM) the update check trusts in place of the system's certificates",
                     kColumn) +
         usage_entry("POCKLET_INSTALL_ROOT",
                     "the tree to keep current and start programs from, in place of the launcher's own folder",
                     kColumn) +
         usage_entry("POCKLET_ACCOUNT_HOST",
                     "the account service: host, host:port or [address]:port for an IPv6 address", kColumn) +
         usage_entry("POCKLET_ACCOUNT_ANCHOR",
                     fmt::format("the certificate file (DER or PEM) the account service's chain must lead to, in "
                                 "place of the installed folder's {}",
                                 game_launcher::kAccountTrustAnchorName),
                     kColumn) +
         usage_entry("POCKLET_FRAME_DEBUG", "any value: describe the first frames on standard error", kColumn) +
         platform::product_dirs_usage(kColumn) + platform::gui::test_hooks_usage(kColumn) +
         fmt::format("Log file: {}\n", log_file_path().string());
}

int launcher_main(int argc, char** argv) {
  // The account forms hold passwords in this process; no core file may carry them away. Not
  // dumpable is enough for that (the kernel writes no core of such a process, whatever its
  // limit); the core size limit stays as given, so the programs started from here keep it.
  const int core_error = platform::mark_not_dumpable();
  const auto args = common::command_line::arguments(argc, argv);
  if (auto answered = common::command_line::answer_help_or_version(args, "pocklet-tessarine", launcher_usage())) {
    return *answered;
  }
  platform::ignore_sigpipe();
  if (!common::log::install(logging_setup())) {
    std::fputs("Unable to install global subscriber\n", stderr);
    return 1;
  }
  platform::log_product_dirs_notes("launcher", "game_launcher");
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

  // The threads of the update check, the account requests and the link opener.
  const auto work = std::make_shared<game_launcher::BackgroundWork>();
  LauncherServices services = program_services(root, work);
  LauncherHandover handover;
  if (services.start_update_check) handover.update_rx = services.start_update_check(root);
  handover.install_root = root;
  handover.children = children;
  handover.lock = std::move(lock.lock);

  bool app_made = false;
  const int status = gui_kit::chrome::run_window(launcher_window_options(), [&](platform::gui::CreationContext& c) {
    app_made = true;
    return std::make_unique<LauncherApp>(c, std::move(handover), std::move(services));
  });
  // The window's application has stopped the threads (it waited the grace) before its lock
  // went; without one, they stop here, before the lock goes. One blocked where no stop reaches
  // it (a name lookup never answered, a file that never opens) is not waited for: the program
  // ends without it, and its lock goes with the process.
  services = {};
  if (!work->stop_and_join(app_made ? std::chrono::milliseconds(0) : kStopGrace)) {
    common::log::warn("game_launcher", "a background task is blocked where no stop reaches it; ending without it");
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace game_launcher_gui
