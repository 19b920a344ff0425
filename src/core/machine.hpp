#pragma once
// The emulated handheld: the 65C02 core, the ST2205U with its blocks, and the external bus
// with OTP, LCD and flash. One object, owned and stepped by one thread.
//
// Machine time advances only in steps, in one fixed order: CPU (or one waiting cycle), clock,
// base timer, timers with the sound channels they pace, USB cable and request, audio sample,
// pins, interrupt entry.
//
// Most steps change no device: each device says when its next observable change is due (a
// clock second, a base-timer step that fires an enabled event, a timer overflow, a USB
// check, an audio sample, the pins provider's next look), and `run_until` services the
// devices only in a step that reaches the earliest of those, that wrote a register, or that
// starts the run (where outside inputs are looked at), and then only the devices that are due. Steps that can change no device
// run back to back with nothing between them but the checks for the end of the row. While
// the CPU waits for an interrupt with none pending, it jumps straight to the step before the
// next due event. Every state a snapshot holds is the same, cycle for cycle, as when every
// step services every device.
// Nothing in here reads the host clock.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/audio_sink.hpp"
#include "core/cpu/wdc65c02.hpp"
#include "core/external_bus.hpp"
#include "core/lcd_frame.hpp"
#include "core/machine_time.hpp"
#include "core/pins.hpp"
#include "core/snapshot_io.hpp"
#include "core/st2205u.hpp"
#include "core/usb_host_link.hpp"

namespace core {

inline constexpr std::array<std::uint8_t, 8> kSnapshotMagic = {'V', 'R', 'E', 'L', '2', 'S', 'A', 'V'};
inline constexpr std::uint16_t kSnapshotVersion = 1;
inline constexpr std::array<std::uint8_t, 4> kSlotUsbPartTag = {'U', 'S', 'B', '1'};

class Machine {
 public:
  // Builds a machine in its power-on state from the two images (OTP checked first). The
  // frame sink receives every LCD picture; the pins provider and the audio sink are owned by
  // the machine (null gives undriven pins and silence). The sink's clock is set to
  // 16,000,000 Hz. PC comes from the reset vector at 0x7FFC/0x7FFD seen through the interrupt
  // bank window (OTP bytes 0x3FFC/0x3FFD).
  static std::expected<std::unique_ptr<Machine>, ImageSizeError> create(
      std::span<const std::uint8_t> otp, std::span<const std::uint8_t> flash, FrameSink frame_sink,
      std::unique_ptr<PinsProvider> pins, std::unique_ptr<AudioSink> audio);

  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // One step: an instruction (or one cycle while the CPU waits), then every device at the
  // new machine time, then the interrupt entry.
  void step();
  // Steps while the cycle counter is below `cycle_target` (the last instruction may pass it),
  // servicing devices only where something is due.
  void run_until(std::uint64_t cycle_target);
  // Steps on as `run_until` does, without the look at every device a run starts with: what
  // came from outside since the last run (buttons, the cable, a request) is not seen yet.
  // The emulation thread brings an idle machine up to the present with it, so that what woke
  // the thread lands at the machine time it came, however long the thread slept.
  void continue_until(std::uint64_t cycle_target);

  std::uint64_t cycles() const { return cpu_.cycles; }
  // Machine time in ticks of the 16 MHz system clock: always 2 x the cycle counter.
  std::uint64_t time() const { return 2 * cpu_.cycles; }

  // The snapshot as stored in a save slot: magic, version, then `write_snapshot_soc`.
  std::vector<std::uint8_t> save_snapshot() const;
  // Appends everything from the cycle counter on (the header is the caller's).
  void write_snapshot_soc(SnapshotWriter& w) const;
  // Reads a whole snapshot (header included). The state is read into a copy and takes effect
  // only when every byte has been read without error; on failure the machine, its flash
  // included, is exactly as before. On success the audio sink's time base is reset to the
  // restored machine time and the LCD hands its restored picture to the frame sink. The USB
  // block keeps its state (the infrared rollback goes back in time without leaving the bus).
  std::expected<void, SnapshotError> read_snapshot(std::span<const std::uint8_t> bytes);

  // What a save slot keeps (state.snapshot): save_snapshot(), then, once the firmware has used
  // the USB block, "USB1" and the block's state (UsbBlock::save). A save taken while the
  // device is on the bus so resumes on the bus, where a host finds it at once; a machine that
  // never used the block writes exactly save_snapshot(), which older programs read too.
  std::vector<std::uint8_t> slot_snapshot() const;
  // Reads what slot_snapshot wrote, or a plain snapshot (older save slots), with
  // read_snapshot's checks and all-or-nothing rule; the USB block takes the kept state when
  // there is one and otherwise stays as it is. Bytes after the snapshot that are not a whole
  // USB part are "trailing bytes".
  std::expected<void, SnapshotError> read_slot_snapshot(std::span<const std::uint8_t> bytes);

  // The flash as stored, read without the status-mode side effects of a bus read, so a
  // save can copy it while the firmware is in the middle of a command.
  std::span<const std::uint8_t> flash_contents() const { return soc_.external().flash().contents(); }
  // Equal values mean the flash content is the same (see Flash::changes).
  std::uint64_t flash_changes() const { return soc_.external().flash().changes(); }
  std::vector<std::uint8_t> flash_copy() const {
    const auto f = flash_contents();
    return {f.begin(), f.end()};
  }

  // The current LCD picture (all zero while the display is off), without calling the sink.
  void render_frame(LcdFrame& out) const { soc_.external().lcd().render(out); }
  void set_frame_sink(FrameSink sink) { soc_.external().lcd().set_frame_sink(std::move(sink)); }

  // The machine's end of the emulated USB cable, looked at once per 16,000 cycles in each
  // step (cable bit, then one waiting request). A machine without one sees no cable.
  void set_usb_host_link(UsbHostLink link) {
    usb_link_ = std::move(link);
    look_at_every_device();
  }
  // USB requests answered so far (not part of snapshots).
  std::uint64_t usb_requests_answered() const { return usb_link_.answered(); }
  // The cycle count at which a waiting USB request will be taken, or nothing when none waits;
  // the emulation thread sleeps until then rather than a whole batch pause.
  std::optional<std::uint64_t> usb_request_due() const { return usb_link_.request_due(cpu_.cycles); }

  // While the CPU waits for an interrupt with none pending: the cycle count of the earliest
  // event that may end the wait (an enabled base-timer, timer or clock interrupt, a USB look
  // that has something to do, the next known change of the input pins). Up to there the
  // machine changes nothing anyone outside it sees, and running those cycles later gives the
  // same machine. The current count while the CPU runs or an interrupt is pending;
  // UINT64_MAX when nothing known can end the wait (only something from outside can).
  std::uint64_t idle_until() const;

  // Whether the sound mix (`soc().psg.mix_sample()`) stays as it is until the firmware next
  // writes a register: no channel that adds to it has a timer that will change its sample.
  bool sound_steady() const;

  // While muted nobody hears the sound (the emulation thread has stopped the device): the
  // sink is asked for nothing, which changes nothing else the machine computes. Unmuting
  // restarts the sink's sample clock at the present machine time.
  void set_audio_muted(bool muted);

  // Inspection and direct access for the emulation thread, tools and tests.
  cpu::Wdc65c02& cpu() { return cpu_; }
  const cpu::Wdc65c02& cpu() const { return cpu_; }
  St2205u& soc() { return soc_; }
  const St2205u& soc() const { return soc_; }
  PinsProvider& pins() { return *pins_; }
  AudioSink& audio() { return *audio_; }

  // The CPU's view of the machine is the ST2205U itself: every access goes through its bus.
  using Bus = St2205u;

 private:
  Machine(ExternalBus external, std::unique_ptr<PinsProvider> pins, std::unique_ptr<AudioSink> audio);
  std::expected<void, SnapshotError> read_snapshot_parts(std::span<const std::uint8_t> bytes, bool usb_part);
  void refresh_pins(std::uint64_t t);
  void enter_interrupt(bool was_in_service);
  // The devices due at machine time `t` (all of them with `all`: the start of a run, a
  // register write), then the time of the earliest next event. A device that is not due
  // only notes the time, which is what servicing it would do.
  void service_devices(std::uint64_t t, bool all, bool eager_timers);
  // What servicing does at a step where nothing is due: the devices note the time.
  void note_quiet_step(std::uint64_t t);
  // Has every device serviced in the next step.
  void look_at_every_device() {
    due_ = Due{};
    next_due_ = 0;
  }
  // A step of `run_until`, and what follows the instruction in it.
  void scheduled_step();
  void finish_step(bool was_in_service);
  // Steps in a row of which only the last can reach a due event, write a register, start
  // waiting, end the interrupt service or remap a bank window; the ones before it change no
  // device (see `run_until`). The CPU runs the row in its own loop (`cpu::run_row`).
  void run_quiet(std::uint64_t cycle_target);
  // While waiting with nothing pending: moves the cycle counter to the step before the next
  // event (or before `cycle_target`), as the waiting steps in between would.
  void skip_waiting(std::uint64_t cycle_target);
  // While waiting: hands the sink the samples due before any other event and up to
  // `cycle_target`, as the steps that reach them would.
  void hand_over_waiting_samples(std::uint64_t cycle_target);

  // Machine time (ticks) at which each device next needs servicing, and the earliest.
  struct Due {
    std::uint64_t rtc = 0, base_timer = 0, timers = 0, usb = 0, audio = 0, pins = 0;
    std::uint64_t earliest_but_audio() const { return std::min({rtc, base_timer, timers, usb, pins}); }
    std::uint64_t earliest() const { return std::min(earliest_but_audio(), audio); }
  };
  Due due_;
  std::uint64_t next_due_ = 0;

  cpu::Wdc65c02 cpu_{};
  St2205u soc_;
  std::unique_ptr<PinsProvider> pins_;
  std::unique_ptr<AudioSink> audio_;
  bool audio_muted_ = false;
  UsbHostLink usb_link_;
};

}  // namespace core
