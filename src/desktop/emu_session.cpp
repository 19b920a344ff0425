#include "desktop/emu_session.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/utf8.hpp"
#include "desktop/program_log.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxImageRead = 64u << 20;

// A save's image, from the save's own folder: a regular file there, never one a link leads
// to, and never waited on.
std::expected<std::vector<std::uint8_t>, std::string> read_whole(const fs::path& path) {
  auto text = common::read_file_capped(path, kMaxImageRead, common::FinalLink::Refuse);
  if (!text) return std::unexpected(text.error().code.message());
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

}  // namespace

std::optional<std::string> relay_endpoint(const IrConfig& ir) {
  if (ir.mode != IrMode::Online) return std::nullopt;
  const auto trimmed = common::utf8::trim_white_space(ir.relay);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<void, std::string> EmulationThread::start(core::EmuThreadArgs args, core::EmuThreadShared shared,
                                                        core::EmuServices services) {
  auto [tx, rx] = common::channel<core::EmuCommand>();
  shared.commands = std::move(rx);
  commands_ = std::move(tx);
  try {
    thread_ = std::thread([args = std::move(args), shared = std::move(shared), services = std::move(services),
                           finished = finished_]() mutable {
      pthread_setname_np(pthread_self(), "emulator");
      core::machine_thread(std::move(args), std::move(shared), std::move(services));
      finished->store(true);
    });
  } catch (const std::system_error&) {
    commands_ = {};
    return std::unexpected(std::string("could not spawn the emulator thread"));
  }
  return {};
}

void EmulationThread::stop() {
  if (!thread_.joinable()) return;
  (void)commands_.send(core::EmuCommand::Shutdown);
  commands_ = {};
  thread_.join();
}

std::uint64_t EmuSession::play_seconds_now(Clock::time_point now) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
  return base_play_seconds + static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0));
}

std::expected<std::unique_ptr<EmuSession>, std::string> open_emu_session(OpenRequest request,
                                                                         const DesktopConfig& config) {
  const SaveEntry& entry = request.entry;
  if (entry.damage) return std::unexpected(fmt::format("The save {} is damaged: {}", entry.folder, *entry.damage));
  auto session = std::make_unique<EmuSession>();
  if (auto lock = SaveLock::acquire(entry.dir)) {
    session->lock = std::move(*lock);
  } else if (lock.error().failure == SaveLock::Failure::HeldElsewhere) {
    return std::unexpected(already_open_text(entry.meta.name));
  } else {
    report_line(fmt::format("Could not lock the save directory ({}); opening unguarded", lock.error().text));
  }
  const core::SaveSlot slot = entry.slot();
  auto otp = read_whole(slot.otp());
  if (!otp) return std::unexpected(fmt::format("Could not read the save's OTP: {}", otp.error()));
  auto flash = read_whole(slot.flash());
  if (!flash) return std::unexpected(fmt::format("Could not read the save's flash image: {}", flash.error()));
  std::optional<std::vector<std::uint8_t>> snapshot;
  if (entry.has_snapshot) {
    if (auto bytes = read_whole(slot.snapshot())) snapshot = std::move(*bytes);
  }

  core::EmuThreadArgs args;
  args.slot = slot;
  args.save_name = entry.meta.name;
  args.otp = std::move(*otp);
  args.flash = std::move(*flash);
  args.snapshot = std::move(snapshot);
  args.relay = relay_endpoint(config.ir);
  args.boot_to_pc = request.boot_to_pc;

  session->cable_plugged = std::make_shared<core::CableFlag>(config.usb.plugged);
  // The window is woken for a picture that differs from the last one it was woken for: the
  // LCD also hands over unchanged pictures, and an idle play screen needs no frame for them.
  session->frame->request_repaint = [shared = session->frame.get(), shown = std::make_shared<core::LcdFrame>(),
                                     repaint = std::move(request.repaint)] {
    bool changed = false;
    {
      std::lock_guard guard(shared->lock);
      changed = shared->pixels != *shown;
      if (changed) *shown = shared->pixels;
    }
    if (changed && repaint) repaint();
  };
  auto [event_tx, event_rx] = common::channel<core::EmuEvent>();
  session->events = std::move(event_rx);
  // The endpoint's identity is the save's folder: a sync program tells two saves apart by it
  // (their names may be the same, and a new save of a character holds the same bytes as
  // another), and it stays when the save is renamed.
  std::error_code absolute_error;
  const auto save_folder = std::filesystem::absolute(entry.dir, absolute_error);
  auto cable =
      core::make_usb_cable(absolute_error ? entry.dir.string() : save_folder.string(), session->cable_plugged);
  core::EmuThreadShared shared;
  shared.events = std::move(event_tx);
  shared.usb = std::move(cable.link);
  shared.endpoint = std::move(cable.endpoint);
  shared.frame = session->frame;
  shared.buttons = session->buttons;
  shared.window_hidden = session->window_hidden;

  session->entry = std::move(request.entry);
  session->started = Clock::now();
  session->base_play_seconds = session->entry.meta.play_seconds;
  if (auto started = session->thread.start(std::move(args), std::move(shared), std::move(request.services));
      !started)
    return std::unexpected(started.error());
  return session;
}

bool copy_lcd_frame(core::SharedFrame& frame, core::LcdFrame& out, std::uint64_t& seen) {
  if (frame.generation.load(std::memory_order_acquire) == seen) return false;
  std::lock_guard guard(frame.lock);
  out = frame.pixels;
  seen = frame.generation.load(std::memory_order_acquire);
  return true;
}

}  // namespace desktop
