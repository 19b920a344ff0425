#include "game-launcher/update_driver.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "game-launcher/desktop_entries.hpp"
#include "game-launcher/launcher_paths.hpp"
#include "update-client/http_source.hpp"

namespace game_launcher {

namespace {

constexpr const char* kLogTarget = "game_launcher";

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Clang 16 (the fuzz build) does not deduce aggregate template arguments by itself.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

void send_progress(const UpdateSender& tx, update_client::ProgressEvent event) {
  using namespace update_client;
  std::visit(Overloaded{
                 [&](Started) { (void)tx.send(update_message::Checking{}); },
                 [&](Downloading& d) { (void)tx.send(update_message::Downloading{std::move(d)}); },
                 [&](Verifying& v) { (void)tx.send(update_message::Verifying{std::move(v)}); },
                 [&](Applying) { (void)tx.send(update_message::Installing{}); },
                 [](update_client::UpToDate) {},
                 [](update_client::Finished) {},
             },
             event);
}

// Progress messages replace the state with the one of the same number.
UpdateState progress_state(const UpdateMessage& message) {
  return std::visit(Overloaded{
                        [](const update_message::Checking&) -> UpdateState { return update_state::Checking{}; },
                        [](const update_message::Downloading& d) -> UpdateState {
                          return update_state::Downloading{d};
                        },
                        [](const update_message::Verifying& v) -> UpdateState { return update_state::Verifying{v}; },
                        [](const update_message::Installing&) -> UpdateState { return update_state::Installing{}; },
                        [](const UpdateFinished&) -> UpdateState { return update_state::Checking{}; },
                    },
                    message);
}

}  // namespace

UpdateStateKind update_state_kind(const UpdateState& state) { return static_cast<UpdateStateKind>(state.index()); }

std::string update_base_url() {
  if (const char* value = std::getenv(kUpdateUrlVariable); value && common::utf8::is_valid(value)) return value;
  return kBuiltInUpdateUrl;
}

std::optional<std::filesystem::path> update_ca_file() {
  if (const char* value = std::getenv(kUpdateCaVariable); value && *value) return std::filesystem::path(value);
  return std::nullopt;
}

UpdateCheckOptions default_update_check_options() { return UpdateCheckOptions{update_base_url(), update_ca_file()}; }

UpdateOutcome outcome_of(const std::expected<update_client::UpdateReport, update_client::UpdateError>& result) {
  using namespace update_client;
  if (result) {
    if (result->self_updated) return update_outcome::SelfUpdated{};
    if (!result->up_to_date) return update_outcome::Applied{result->applied};
    return update_outcome::UpToDate{};
  }
  const UpdateError& error = result.error();
  std::string text = update_error_display(error);
  return std::visit(Overloaded{
                        [&](const NetworkError& e) -> UpdateOutcome { return update_outcome::Offline{e.text}; },
                        [&](const DecodeError&) -> UpdateOutcome {
                          return update_outcome::Error{"update artifact failed verification: " + text};
                        },
                        [&](const HashMismatchError&) -> UpdateOutcome {
                          return update_outcome::Error{"update artifact failed verification: " + text};
                        },
                        [&](const OtherError&) -> UpdateOutcome { return update_outcome::Error{text}; },
                        [&](const RepairError&) -> UpdateOutcome { return update_outcome::RepairFailed{text}; },
                        [&](const IoError& e) -> UpdateOutcome {
                          if (e.code == std::errc::permission_denied || e.code == std::errc::read_only_file_system) {
                            return update_outcome::PermissionDenied{text};
                          }
                          return update_outcome::Error{text};
                        },
                    },
                    error);
}

void run_update_worker(const UpdateSender& tx, const UpdateCheckOptions& options,
                       const std::filesystem::path& install_root, std::stop_token stop) {
  update_client::HttpOptions http;
  http.ca_file = options.ca_file;
  http.stop = std::move(stop);
  update_client::UpdaterConfig config;
  config.root = install_root;
  config.state = update_state_dir(install_root);
  config.staging = config.state / kStagingFolderName;
  config.running_exe = own_exe_path();
  // HttpSource drops every trailing "/" of the base address.
  config.source = std::make_unique<update_client::HttpSource>(options.base_url, http);
  auto result = update_client::update_run(config, [&](update_client::ProgressEvent event) {
    // From here on the run changes the tree: a closing launcher waits for it to finish.
    if (std::holds_alternative<update_client::Applying>(event)) BackgroundWork::must_finish();
    send_progress(tx, std::move(event));
  });
  if (result) {
    for (const update_client::KeptFolder& kept : result->kept) {
      common::log::info(kLogTarget, "kept the folder {}, which the update dropped: it holds {} {} no release installed",
                        (install_root / kept.path).string(), kept.files, kept.files == 1 ? "file" : "files");
    }
  }
  // Releases leave the entries out (they name one install's paths); whatever the run did,
  // the entries of this root name this root. A folder the run may not change stays as it is.
  if (update_client::tree_is_ours(config)) refresh_desktop_entries(install_root);
  (void)tx.send(UpdateFinished{outcome_of(result)});
}

UpdateReceiver start_update_check(BackgroundWork& work, const std::filesystem::path& install_root,
                                  UpdateCheckOptions options) {
  auto [tx, rx] = common::channel<UpdateMessage>();
  const bool started = work.start([tx = std::move(tx), options = std::move(options), root = install_root](
                                      std::stop_token stop) {
    // A run that throws ends the thread without an outcome: dropping the sender closes the
    // channel, and the window asks for a repair instead of the process ending.
    try {
      run_update_worker(tx, options, root, std::move(stop));
    } catch (...) {
    }
  });
  if (!started) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return std::move(rx);
}

CheckEnded apply_outcome(const UpdateOutcome& outcome, UpdateState& state, const std::filesystem::path& install_root) {
  using namespace update_outcome;
  return std::visit(
      Overloaded{
          [&](const UpToDate&) {
            state = update_state::UpToDate{};
            return CheckEnded{SplashAfter::KeepUntil, std::nullopt};
          },
          [&](const Applied& applied) {
            common::log::info(kLogTarget, "applied {} update action(s); scheduling restart", applied.count);
            state = update_state::Updated{applied.count};
            return CheckEnded{SplashAfter::RestartAt, std::nullopt};
          },
          [&](const SelfUpdated&) {
            common::log::info(kLogTarget, "launcher self-updated; scheduling restart");
            return CheckEnded{SplashAfter::RestartAt, std::nullopt};
          },
          [&](const Offline& offline) {
            common::log::info(kLogTarget, "update offline: {}", offline.text);
            state = update_state::Offline{};
            return CheckEnded{SplashAfter::KeepUntil, std::nullopt};
          },
          [&](const PermissionDenied& denied) {
            common::log::error(kLogTarget, "update permission denied: {}", denied.text);
            state = update_state::Failed{};
            return CheckEnded{
                SplashAfter::KeepUntil,
                ErrorModalText{"Update Needs Write Access",
                               fmt::format("Pocklet Tessarine couldn't install the update because it doesn't have "
                                           "permission to write to its own folder:\n\n{}\n\nMove the app to a "
                                           "location you own (for example your Applications or home folder) and "
                                           "reopen it. Your installed games are unchanged and can still be played.",
                                           install_root.string())}};
          },
          [&](const RepairFailed& failed) {
            common::log::error(kLogTarget, "installation repair failed: {}", failed.text);
            state = update_state::RepairNeeded{failed.text};
            return CheckEnded{SplashAfter::Active, std::nullopt};
          },
          [&](const Error& error) {
            common::log::error(kLogTarget, "update error: {}", error.text);
            state = update_state::Failed{};
            return CheckEnded{SplashAfter::KeepUntil,
                              ErrorModalText{"Update Failed",
                                             fmt::format("The update could not be installed. Your installed games "
                                                         "are unchanged and can still be played.\n\n{}",
                                                         error.text)}};
          },
      },
      outcome);
}

std::optional<CheckEnded> drain_update_messages(std::optional<UpdateReceiver>& rx, UpdateState& state,
                                                const std::filesystem::path& install_root) {
  if (!rx) return std::nullopt;
  for (;;) {
    auto message = rx->try_recv();
    if (!message) {
      if (message.error() == common::RecvError::Empty) return std::nullopt;
      rx.reset();
      state = update_state::RepairNeeded{kCheckStoppedText};
      return CheckEnded{SplashAfter::Active, std::nullopt};
    }
    if (auto* finished = std::get_if<UpdateFinished>(&*message)) {
      rx.reset();
      return apply_outcome(finished->outcome, state, install_root);
    }
    state = progress_state(*message);
  }
}

}  // namespace game_launcher
