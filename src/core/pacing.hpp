#pragma once
// Real-time pacing of the machine: the CPU's 8,000,000 cycles per second (kCpuCyclesPerSecond)
// of a monotonic clock.
// Each batch runs the machine up to the cycle the clock says it should have reached. When the
// machine is more than 4,000,000 cycles (half a second) behind, as after a host stall, the
// backlog is dropped: the pace restarts from the current instant instead of racing to catch up.
// Cycles in which an idle machine changes nothing (its CPU waits for an event that has not
// come) are no backlog: running them costs nothing and shows nothing.

#include <algorithm>
#include <cstdint>

#include "core/machine_time.hpp"

namespace core {

inline constexpr std::uint64_t kMaxBacklogCycles = kCpuCyclesPerSecond / 2;

// How long the emulation thread may leave the machine alone between batches; anything from
// outside (a command, a USB request, an infrared edge, a button or cable change) wakes it
// earlier.
// - While an infrared peer is linked: short, because the peer places this machine's edges by
//   when they arrive.
inline constexpr std::uint64_t kBatchPauseNs = 300'000;
// - While the CPU runs, or sound is played: a little under one of the window's frames (60 a
//   second), so every frame shows a new picture and the sound gets a batch per frame.
inline constexpr std::uint64_t kFramePauseNs = 16'000'000;
// - While the CPU waits for an interrupt: until the event that ends the wait, and this much
//   past it, so the work the event starts is done in the same batch (but never less than the
//   frame pause).
inline constexpr std::uint64_t kEventSlackNs = 1'000'000;
// - While the window is hidden and the machine makes no sound (the audio device stopped):
//   nobody sees or hears it, so the thread sleeps through several of its events and runs
//   their work in one batch. A sound the firmware starts meanwhile is found at the event that
//   started it and made from there, so it is heard whole, at most this much late.
inline constexpr std::uint64_t kUnseenPauseNs = 125'000'000;
// A limit that does not limit.
inline constexpr std::uint64_t kNoPauseLimit = UINT64_MAX;

class Pacer {
 public:
  Pacer(std::uint64_t now_ns, std::uint64_t cycles) { reanchor(now_ns, cycles); }

  void reanchor(std::uint64_t now_ns, std::uint64_t cycles) {
    base_ns_ = now_ns;
    base_cycles_ = cycles;
  }

  // The instant at which the pace reaches `cycles` (the base instant for an earlier count).
  std::uint64_t instant_of(std::uint64_t cycles) const {
    if (cycles <= base_cycles_) return base_ns_;
    const auto ns = static_cast<unsigned __int128>(cycles - base_cycles_) * kNsPerSecond / kCpuCyclesPerSecond;
    return ns >= UINT64_MAX - base_ns_ ? UINT64_MAX : base_ns_ + static_cast<std::uint64_t>(ns);
  }

  // The cycle the machine should reach in this batch. A clock that went backwards counts as
  // no time passed. `idle_until` is the cycle up to which the machine changes nothing (its
  // CPU waits), as it stood after the last batch: only the part of the backlog past it counts,
  // and a dropped backlog restarts the pace from there.
  std::uint64_t target(std::uint64_t now_ns, std::uint64_t cycles, std::uint64_t idle_until = 0) {
    const std::uint64_t elapsed = now_ns >= base_ns_ ? now_ns - base_ns_ : 0;
    const auto target = base_cycles_ + static_cast<std::uint64_t>(static_cast<unsigned __int128>(elapsed) *
                                                                  kCpuCyclesPerSecond / kNsPerSecond);
    const std::uint64_t from = std::max(cycles, idle_until);
    if (from < target && target - from > kMaxBacklogCycles) {
      reanchor(now_ns, from);
      return from;
    }
    return target;
  }

 private:
  static constexpr std::uint64_t kNsPerSecond = 1'000'000'000;
  std::uint64_t base_ns_ = 0;
  std::uint64_t base_cycles_ = 0;
};

}  // namespace core
