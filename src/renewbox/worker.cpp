#include "renewbox/worker.hpp"

#include <chrono>
#include <thread>
#include <type_traits>

namespace renewbox {
namespace {

constexpr auto kIdlePause = std::chrono::milliseconds(10);

// Applies one command; returns false for Shutdown.
bool apply(ReflashSession& session, ReflashCommand command, std::vector<ReflashEvent>& events) {
  const auto busy = [&] { events.push_back(event::Failed{ReflashError::of(ReflashError::Kind::Busy)}); };
  return std::visit(
      [&](auto&& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, command::StartBuiltin>) {
          if (!session.start_builtin()) busy();
        } else if constexpr (std::is_same_v<C, command::StartFile>) {
          if (!session.idle()) {
            busy();  // the file is not read
          } else if (auto image = firmware::load_firmware_file(c.path)) {
            session.start_file(firmware::FullImage{std::move(*image)});
          } else {
            events.push_back(event::Failed{std::move(image.error())});
          }
        } else if constexpr (std::is_same_v<C, command::Continue>) {
          session.continue_run();
        } else if constexpr (std::is_same_v<C, command::ConfirmDowngrade>) {
          session.confirm_downgrade();
        } else if constexpr (std::is_same_v<C, command::Reset>) {
          session.reset();
        } else {
          return false;
        }
        return true;
      },
      std::move(command));
}

}  // namespace

void reflash_worker_main(CommandReceiver commands, EventSender events, std::function<void()> repaint,
                         RenewboxSettings settings, SessionServices services) {
  ReflashSession session(settings, std::move(services));
  for (;;) {
    std::vector<ReflashEvent> pass;
    for (;;) {
      auto command = commands.try_recv();
      if (!command) break;  // empty, or every sender gone: the worker goes on
      if (!apply(session, std::move(*command), pass)) {
        session.reset();
        return;  // the pass's events are dropped unsent; the session closes a parked helper
      }
    }
    auto stepped = session.step();
    pass.insert(pass.end(), std::make_move_iterator(stepped.begin()), std::make_move_iterator(stepped.end()));
    for (auto& e : pass) (void)events.send(std::move(e));  // the window gone: dropped
    if (!pass.empty() && repaint) repaint();
    const auto state = session.state();
    if (state != ReflashState::BackupRead && state != ReflashState::Write) std::this_thread::sleep_for(kIdlePause);
  }
}

}  // namespace renewbox
