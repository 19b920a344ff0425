#include "core/emu_thread.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/log_sink.hpp"
#include "core/machine.hpp"
#include "core/pacing.hpp"
#include "core/wake_signal.hpp"

namespace core {
namespace {

class Reporter {
 public:
  explicit Reporter(const common::Sender<EmuEvent>& events) : events_(events) {}
  // Logged first, so the line exists even when the window is gone.
  void status(const std::string& text) const {
    log_write(LogLevel::HostError, "core::emu", text);
    (void)events_.send(emu_event::Status{text});
  }
  void saved() const { (void)events_.send(emu_event::Saved{}); }

 private:
  const common::Sender<EmuEvent>& events_;
};

// How long the machine itself can be left alone after a batch. A running CPU may change the
// picture at any moment, and sound output wants its samples: a frame. A waiting CPU changes
// nothing until the event that ends its wait (`idle_until`): until just past that event, or
// a frame when it comes sooner (the unseen pause while nobody sees or hears the machine);
// with no such event, no limit of its own.
std::uint64_t machine_pause_ns(const Machine& machine, const Pacer& pacer, std::uint64_t now, std::uint64_t idle_until,
                               bool sound, bool unseen) {
  if (sound || idle_until <= machine.cycles()) return kFramePauseNs;
  if (idle_until == UINT64_MAX) return kNoPauseLimit;
  const std::uint64_t at = pacer.instant_of(idle_until);
  const std::uint64_t until_event = at > now ? at - now : 0;
  return std::max(unseen ? kUnseenPauseNs : kFramePauseNs, until_event + kEventSlackNs);
}

// kEventSlackNs in machine cycles.
inline constexpr std::uint64_t kEventSlackCycles = kEventSlackNs * kCpuCyclesPerSecond / 1'000'000'000;

// Writes the save slot and reports how it went.
struct SlotSaver {
  const SaveSlot& slot;
  SharedFrame& frame;
  const Reporter& report;

  bool operator()(const SaveSlotWriter& write, const Machine& machine, std::string_view failure_prefix) const {
    auto written = write(slot, frame, machine);
    if (written) {
      report.saved();
    } else {
      report.status(fmt::format("{}{}", failure_prefix, written.error()));
    }
    return written.has_value();
  }
};

// The running machine's batches, each made of the steps below in this order:
//   catch_up_and_run   the idle stretch since the last batch, then the rest up to the pace;
//   infrared_rollback  what the infrared link asks for: a mark or a restore;
//   take_commands      every waiting command; a shutdown ends the batches;
//   autosave_if_due    every 15 seconds of real time;
//   pause_audio_while_unheard  the audio device stopped while the window is hidden and the
//                      machine silent, started again when either changes;
//   skip_to_usb_request  (SkipToUsbRequests only) a waiting USB request's poll at once;
//   plan_sleep, sleep  until the next thing that needs the machine, or an outside wake.
class BatchLoop {
 public:
  struct Audio {
    const std::function<std::expected<void, std::string>(bool)>& set_paused;
    std::shared_ptr<WindowHidden> window_hidden;  // may be null
  };

  BatchLoop(Machine& machine, InfraredPort& infrared, common::Receiver<EmuCommand>& commands,
            const EmuServices& services, SlotSaver saver, std::shared_ptr<WakeSignal> wake, Audio audio)
      : machine_(machine),
        infrared_(infrared),
        commands_(commands),
        services_(services),
        clock_(services.clock),
        saver_(saver),
        wake_(std::move(wake)),
        audio_(std::move(audio)),
        pacer_(clock_.now_ns(), machine.cycles()),
        autosave_start_(clock_.now_ns()),
        sound_(machine.audio().next_sample_time() != UINT64_MAX) {
    if (audio_.window_hidden) audio_.window_hidden->on_change(WakeSignal::hook(wake_));
  }
  // The window's flag outlives this thread; its hook goes with the thread.
  ~BatchLoop() {
    if (audio_.window_hidden) audio_.window_hidden->on_change({});
  }
  BatchLoop(const BatchLoop&) = delete;
  BatchLoop& operator=(const BatchLoop&) = delete;

  void run() {
    for (;;) {
      catch_up_and_run();
      infrared_rollback();
      if (take_commands() == Commands::Shutdown) return;
      autosave_if_due();
      pause_audio_while_unheard();
      if (skip_to_usb_request()) continue;
      sleep(plan_sleep());
    }
  }

  bool save(std::string_view failure_prefix) { return saver_(services_.write_save_slot, machine_, failure_prefix); }

 private:
  enum class Commands : std::uint8_t { RunOn, Shutdown };

  // An idle machine is first brought up to the present as it would have run with nobody
  // looking; only the run after that looks at what woke the thread, so a press or a plug
  // lands at the machine time it came, however long the thread slept.
  void catch_up_and_run() {
    const std::uint64_t target = pacer_.target(clock_.now_ns(), machine_.cycles(), idle_until_);
    if (idle_until_ > machine_.cycles() + 1 && target > machine_.cycles() + 1) {
      machine_.continue_until(std::min(idle_until_, target) - 1);
    }
    if (audio_paused_) catch_up_unheard(target);
    machine_.run_until(target);
    idle_until_ = 0;
  }

  // With the device stopped the thread may have slept through several of the machine's
  // events. Their work is run one event at a time (to just past it, as a thread woken for each
  // would have), and a sound the firmware starts is found at the event that started it: the
  // device is started there and the rest of the batch makes the sound, which is then heard
  // whole, only late.
  void catch_up_unheard(std::uint64_t target) {
    while (machine_.cycles() + 1 < target && sound_at_rest()) {
      const std::uint64_t event = machine_.idle_until();  // never below the cycle count
      const std::uint64_t last = target - 1;
      const std::uint64_t end = event < last && last - event > kEventSlackCycles ? event + kEventSlackCycles : last;
      machine_.continue_until(end);
    }
    pause_audio_while_unheard();
  }

  bool sound_at_rest() const { return machine_.sound_steady() && machine_.soc().psg.mix_sample() == 0.0f; }

  void infrared_rollback() {
    switch (infrared_.rollback_check(machine_.time())) {
      case IrRollbackAction::Restore: restore_rollback_mark(); break;
      case IrRollbackAction::TakeSnapshot:
        rollback_snapshot_ = machine_.save_snapshot();
        usb_answered_at_mark_ = machine_.usb_requests_answered();
        infrared_.rollback_mark(machine_.time());
        break;
      case IrRollbackAction::None: break;
    }
  }

  void restore_rollback_mark() {
    if (!rollback_snapshot_) return;
    // A host that was answered since the mark has seen the machine's later state (and may
    // have written its flash); going back would undo that behind its back.
    if (machine_.usb_requests_answered() != usb_answered_at_mark_) {
      infrared_.rollback_skipped(machine_.time());
      return;
    }
    const std::uint64_t before = machine_.time();
    if (auto restored = machine_.read_snapshot(*rollback_snapshot_)) {
      infrared_.replay_advance(machine_.time(), before);
      pacer_.reanchor(clock_.now_ns(), machine_.cycles());
    } else {
      log_record(LogLevel::HostError, "core::ir", "IR rollback failed to restore snapshot: {}", restored.error().text());
    }
  }

  // Every waiting command, in arrival order; a shutdown (or a window that is gone) still
  // lets the saves asked before and after it in the same batch happen.
  Commands take_commands() {
    Commands result = Commands::RunOn;
    for (;;) {
      auto command = commands_.try_recv();
      if (!command) {
        if (command.error() == common::RecvError::Disconnected) result = Commands::Shutdown;
        return result;
      }
      if (*command == EmuCommand::SaveNow) {
        if (save("Save failed: ")) autosave_start_ = clock_.now_ns();
      } else {
        result = Commands::Shutdown;
      }
    }
  }

  void autosave_if_due() {
    const std::uint64_t now = clock_.now_ns();
    if (now < autosave_start_ || now - autosave_start_ < kAutosaveIntervalNs) return;
    save("Autosave failed: ");
    autosave_start_ = clock_.now_ns();
  }

  // A hidden window with a machine whose sound stands at rest is heard by nobody: the device
  // is stopped, the machine mutes its sink (samples nobody would play are not made) and the
  // thread no longer wakes every frame to feed it. Only a mix resting at 0 counts, so
  // stopping and starting the device never steps the output. A device that cannot start
  // again leaves the machine silent.
  void pause_audio_while_unheard() {
    if (!audio_.set_paused || !sound_) return;
    const bool unheard = window_hidden() && sound_at_rest();
    if (unheard == audio_paused_) return;
    log_record(LogLevel::HostInfo, "core::audio", "{}",
               unheard ? "window hidden and machine silent: audio device stopped" : "audio device started again");
    if (auto changed = audio_.set_paused(unheard); !changed) {
      saver_.report.status(fmt::format("Audio unavailable: {}", changed.error()));
      sound_ = false;
    }
    audio_paused_ = unheard;
    machine_.set_audio_muted(unheard || !sound_);
  }

  // With EmuPacing::SkipToUsbRequests, a USB request waiting for the machine's next poll is
  // taken at once: the machine runs ahead to the poll and the pace goes on from there. True
  // when it did (the next batch follows without a sleep).
  bool skip_to_usb_request() {
    if (services_.pacing != EmuPacing::SkipToUsbRequests) return false;
    const auto usb_due = machine_.usb_request_due();
    if (!usb_due) return false;
    if (*usb_due > machine_.cycles()) machine_.run_until(*usb_due);
    pacer_.reanchor(clock_.now_ns(), machine_.cycles());
    return true;
  }

  // How long to sleep: until the machine needs the next batch (see machine_pause_ns), the
  // infrared link wants one, the machine's next USB poll when a host request waits for it, or
  // the next autosave, whichever comes first.
  std::uint64_t plan_sleep() {
    const std::uint64_t now = clock_.now_ns();
    const auto until = [now](std::uint64_t at) { return at > now ? at - now : 0; };
    std::uint64_t pause = infrared_.batch_pause_ns();
    if (const auto usb_due = machine_.usb_request_due()) pause = std::min(pause, until(pacer_.instant_of(*usb_due)));
    pause = std::min(pause, until(autosave_start_ + kAutosaveIntervalNs));
    idle_until_ = machine_.idle_until();
    const bool heard = sound_ && !audio_paused_;
    return std::min(pause, machine_pause_ns(machine_, pacer_, now, idle_until_, heard, !heard && window_hidden()));
  }

  bool window_hidden() const { return audio_.window_hidden && audio_.window_hidden->load(); }

  // Anything from outside ends the sleep early.
  void sleep(std::uint64_t pause) {
    if (clock_.sleep_ns) {
      clock_.sleep_ns(pause);
    } else if (pause > 0) {
      wake_->sleep_for(pause);
    }
  }

  Machine& machine_;
  InfraredPort& infrared_;
  common::Receiver<EmuCommand>& commands_;
  const EmuServices& services_;
  const EmuClock& clock_;
  SlotSaver saver_;
  std::shared_ptr<WakeSignal> wake_;
  Audio audio_;
  Pacer pacer_;
  std::uint64_t autosave_start_;
  bool sound_;  // the sink wants samples and a device takes them
  bool audio_paused_ = false;
  std::optional<std::vector<std::uint8_t>> rollback_snapshot_;
  std::uint64_t usb_answered_at_mark_ = 0;
  // The cycle up to which the machine changes nothing, as it stood when the thread last went
  // to sleep; 0 while it runs.
  std::uint64_t idle_until_ = 0;
};

}  // namespace

EmuClock EmuClock::steady() {
  return {[] {
            return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::chrono::steady_clock::now().time_since_epoch())
                                                  .count());
          },
          {}};
}

void machine_thread(EmuThreadArgs args, EmuThreadShared shared, EmuServices services) {
  const Reporter report(shared.events);

  // 1. Audio output; a failure leaves the machine silent.
  OpenedAudio audio;
  if (services.open_audio) {
    auto opened = services.open_audio();
    if (opened) {
      audio = std::move(*opened);
    } else {
      report.status(fmt::format("Audio unavailable: {}", opened.error()));
    }
  }
  if (!audio.sink) audio.sink = std::make_unique<SilentSink>();

  // Everything that needs the machine wakes the thread from its pause between batches.
  const auto wake = std::make_shared<WakeSignal>();
  shared.commands.on_ready(WakeSignal::hook(wake));
  shared.usb.on_request(WakeSignal::hook(wake));
  shared.usb.on_cable_change(WakeSignal::hook(wake));
  // The window's cable flag outlives this thread; its hook goes with the thread (the link
  // goes into the machine, so the guard keeps its own copy of the flag's owner).
  const std::shared_ptr<void> unhook_cable(nullptr, [usb = shared.usb.cable_flag()](void*) {
    if (usb) usb->on_change({});
  });

  // 2. Infrared link, handed to the window at once.
  std::unique_ptr<InfraredPort> infrared =
      services.infrared ? services.infrared(args.save_name, args.relay) : nullptr;
  if (!infrared) infrared = std::make_unique<InertInfraredPort>();
  infrared->on_incoming(WakeSignal::hook(wake));
  (void)shared.events.send(emu_event::IrLinkReady{infrared->handles()});

  // 3. USB endpoint; without it the cable stays in place but no request arrives.
  KeepAlive endpoint;
  if (services.publish_endpoint && shared.endpoint) {
    auto published = services.publish_endpoint(shared.endpoint);
    if (published) {
      endpoint = std::move(*published);
    } else {
      report.status(fmt::format("USB discovery endpoint unavailable: {}", published.error()));
    }
  }
  shared.endpoint.reset();

  // 4. The machine.
  auto boot_hold_deadline = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto buttons = shared.buttons ? shared.buttons : std::make_shared<Buttons>(0);
  buttons->on_change(WakeSignal::hook(wake));
  // The window's word outlives this thread; its hook goes with the thread.
  const std::shared_ptr<void> unhook_buttons(nullptr, [&buttons](void*) { buttons->on_change({}); });
  auto pins = infrared->wrap_pins(std::make_unique<ButtonPins>(buttons, boot_hold_deadline));
  auto frame = shared.frame ? shared.frame : std::make_shared<SharedFrame>();
  auto created = Machine::create(args.otp, args.flash, frame_sink_for(frame), std::move(pins), std::move(audio.sink));
  if (!created) {
    report.status(fmt::format("Could not start the device: {}", created.error().text()));
    return;  // infrared, audio and endpoint are released here, without a save
  }
  std::unique_ptr<Machine> machine = std::move(*created);
  machine->set_usb_host_link(std::move(shared.usb));

  // 5. Resume; a snapshot takes effect only when it reads completely.
  if (args.snapshot) {
    if (auto resumed = machine->read_slot_snapshot(*args.snapshot); !resumed) {
      report.status(
          fmt::format("Could not resume the last session ({}); rebooting from flash", resumed.error().text()));
    }
    args.snapshot.reset();
  }

  // 6. Boot into the PC-connection mode.
  if (args.boot_to_pc) boot_hold_deadline->store(machine->time() + kBootHoldTicks);

  // 7. Pacing and autosave clocks; then batches until the window says stop, and the final save.
  {
    BatchLoop loop(*machine, *infrared, shared.commands, services, SlotSaver{args.slot, *frame, report},
                   wake, {audio.set_paused, shared.window_hidden});
    loop.run();
    loop.save("Final save failed: ");
  }
  // The machine goes first (its cable end with it: clients see "device interface gone"), then
  // the infrared link, the audio stream and the endpoint file.
  machine.reset();
  infrared.reset();
  audio.stream.reset();
  endpoint.reset();
}

EmuThread EmuThread::start(EmuThreadArgs args, EmuThreadShared shared, EmuServices services,
                           common::Sender<EmuCommand> commands) {
  EmuThread t;
  t.commands_ = std::move(commands);
  t.thread_ = std::thread(machine_thread, std::move(args), std::move(shared), std::move(services));
  return t;
}

void EmuThread::stop() {
  if (!thread_.joinable()) return;
  (void)commands_.send(EmuCommand::Shutdown);
  commands_ = {};
  thread_.join();
}

}  // namespace core
