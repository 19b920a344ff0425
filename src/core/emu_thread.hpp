#pragma once
// The emulation thread: owns one Machine built from a save's images, runs it paced to real
// time, answers the window's commands, saves automatically every 15 seconds and once more at
// its end, and reports through events.
//
// The window meets the thread only through what it hands over at the start:
//   - the command channel (EmuCommand) and the event channel (EmuEvent), both unbounded;
//   - the UsbHostLink (the machine's end of the emulated cable) and the endpoint server's
//     shared state, which the thread publishes through `EmuServices::publish_endpoint`;
//   - the SharedFrame the LCD's pictures are copied into (store_lcd_frame);
//   - the Buttons word the window writes (bit n = button n pressed).
// Services the thread calls (save slot writer, audio output, endpoint publication, infrared
// link, clock) are handed in as callables, so the core stays free of files, devices and
// sockets; core/host/ provides the real ones.
//
// Every report is printed with a line break to standard error and sent as EmuEvent::Status.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "core/audio_sink.hpp"
#include "core/button_pins.hpp"
#include "core/ir_port.hpp"
#include "core/pacing.hpp"
#include "core/save_slot.hpp"
#include "core/shared_frame.hpp"
#include "core/usb_host_link.hpp"
#include "core/watched_value.hpp"

namespace core {

class Machine;

enum class EmuCommand : std::uint8_t { SaveNow = 0, Shutdown = 1 };

namespace emu_event {
struct Saved {
  friend bool operator==(const Saved&, const Saved&) = default;
};
struct IrLinkReady {
  IrLinkHandles link;
};
struct Status {
  std::string text;
};
}  // namespace emu_event
using EmuEvent = std::variant<emu_event::Saved, emu_event::IrLinkReady, emu_event::Status>;

inline constexpr std::uint64_t kBootHoldTicks = 60'000'000;  // 3.75 s of machine time
inline constexpr std::uint64_t kAutosaveIntervalNs = 15'000'000'000;

struct EmuThreadArgs {
  SaveSlot slot;                            // where the slot writer writes
  std::string save_name;                    // handed to the infrared link
  std::vector<std::uint8_t> otp;            // must be 16,384 bytes
  std::vector<std::uint8_t> flash;          // must be 2,097,152 bytes
  std::optional<std::vector<std::uint8_t>> snapshot;  // present when the save is resumed
  std::optional<std::string> relay;         // "host:port", only when the link goes online
  bool boot_to_pc = false;                  // hold left + menu for the first 3.75 s
};

// Set by the window while it is hidden (minimised, unmapped or covered): nobody sees the
// picture, and a machine that makes no sound need not be heard either.
using WindowHidden = WatchedValue<bool>;

struct EmuThreadShared {
  common::Receiver<EmuCommand> commands;
  common::Sender<EmuEvent> events;
  UsbHostLink usb;
  std::shared_ptr<UsbEndpointShared> endpoint;  // null: nothing to publish
  std::shared_ptr<SharedFrame> frame;
  std::shared_ptr<Buttons> buttons;
  std::shared_ptr<WindowHidden> window_hidden = nullptr;  // null: always shown
};

// Something the thread keeps alive for its whole life and releases at its end (an audio
// stream, an endpoint file guard).
using KeepAlive = std::shared_ptr<void>;

// Writes the save slot (state.snapshot, flash.bin, thumb.png). The error text is shown after
// "Save failed: ", "Autosave failed: " or "Final save failed: ". Must not change the machine.
using SaveSlotWriter = std::function<std::expected<void, std::string>(const SaveSlot& slot, SharedFrame& frame,
                                                                     const Machine& machine)>;

struct OpenedAudio {
  std::unique_ptr<AudioSink> sink;
  KeepAlive stream;  // outlives the machine, which owns the sink
  // Stops the device (true) while nobody would hear it, or starts it again (false) with
  // nothing of what was queued meanwhile; the machine makes no samples while it is stopped.
  // The error text is shown after "Audio unavailable: ". Empty: the stream always plays.
  std::function<std::expected<void, std::string>(bool paused)> set_paused;
};
// The error text is shown after "Audio unavailable: ".
using AudioOpener = std::function<std::expected<OpenedAudio, std::string>()>;

// Publishes the endpoint for the server state; the result is kept until the thread ends and
// its release removes the endpoint file. The error text is shown after
// "USB discovery endpoint unavailable: ".
using EndpointPublisher = std::function<std::expected<KeepAlive, std::string>(std::shared_ptr<UsbEndpointShared>)>;

using InfraredFactory =
    std::function<std::unique_ptr<InfraredPort>(const std::string& save_name, const std::optional<std::string>& relay)>;

// Monotonic nanoseconds and a pause; tests inject a scripted clock. The steady clock leaves
// `sleep_ns` empty: the thread then sleeps on its own wake-up signal, which outside inputs
// end early. A scripted clock's pause is whole.
struct EmuClock {
  std::function<std::uint64_t()> now_ns;
  std::function<void(std::uint64_t ns)> sleep_ns;
  static EmuClock steady();
};

// How the machine keeps time against the clock.
enum class EmuPacing : std::uint8_t {
  // Paced to the clock: 8,000,000 cycles a second.
  RealTime,
  // For tests that drive long USB transfers: as RealTime, except that a USB request waiting
  // for the machine's next 16,000-cycle poll is taken at once, the machine running ahead to
  // that poll and the pace going on from there. The firmware sees the same machine time
  // pass per request as with the fastest host; the test does not wait for it in real time.
  SkipToUsbRequests,
};

struct EmuServices {
  SaveSlotWriter write_save_slot;        // required
  AudioOpener open_audio;                // empty: silent machine, no report
  EndpointPublisher publish_endpoint;    // empty: no endpoint, no report
  InfraredFactory infrared;              // empty: InertInfraredPort
  EmuClock clock = EmuClock::steady();
  EmuPacing pacing = EmuPacing::RealTime;
};

// The thread body. Returns after the final save, or at once (without saving) when an image
// has the wrong size.
void machine_thread(EmuThreadArgs args, EmuThreadShared shared, EmuServices services);

// Owns a running emulation thread. Dropping it sends Shutdown and waits for the thread (and
// its final save); so does `stop`.
class EmuThread {
 public:
  EmuThread() = default;
  EmuThread(EmuThread&&) = default;
  EmuThread& operator=(EmuThread&& other) noexcept {
    if (this != &other) {
      stop();
      commands_ = std::move(other.commands_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~EmuThread() { stop(); }

  // `commands` is a sender of the channel whose receiver is in `shared`.
  static EmuThread start(EmuThreadArgs args, EmuThreadShared shared, EmuServices services,
                         common::Sender<EmuCommand> commands);

  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  common::Sender<EmuCommand> commands_;
  std::thread thread_;
};

}  // namespace core
