#pragma once
// Real-time pacing of the machine: 8,000,000 CPU cycles per second of a monotonic clock.
// Each batch runs the machine up to the cycle the clock says it should have reached. When the
// machine is more than 4,000,000 cycles (half a second) behind, as after a host stall, the
// backlog is dropped: the pace restarts from the current instant instead of racing to catch up.

#include <cstdint>

namespace core {

inline constexpr std::uint64_t kMaxBacklogCycles = 4'000'000;

// How long the emulation thread sleeps between batches when nothing wakes it earlier (a
// command, a USB request, an infrared edge, a button change). While an infrared peer is
// linked the pause is short, because the peer places this machine's edges by when they
// arrive; otherwise only the pictures and sound wait for the next batch, and a few
// milliseconds of that is not seen or heard.
inline constexpr std::uint64_t kBatchPauseNs = 300'000;
inline constexpr std::uint64_t kQuietPauseNs = 4'000'000;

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
    return base_ns_ + static_cast<std::uint64_t>(static_cast<unsigned __int128>(cycles - base_cycles_) *
                                                 1'000'000'000u / 8'000'000u);
  }

  // The cycle the machine should reach in this batch. A clock that went backwards counts as
  // no time passed.
  std::uint64_t target(std::uint64_t now_ns, std::uint64_t cycles) {
    const std::uint64_t elapsed = now_ns >= base_ns_ ? now_ns - base_ns_ : 0;
    const auto target = base_cycles_ + static_cast<std::uint64_t>(static_cast<unsigned __int128>(elapsed) *
                                                                  8'000'000u / 1'000'000'000u);
    if (cycles + kMaxBacklogCycles < target) {
      reanchor(now_ns, cycles);
      return cycles;
    }
    return target;
  }

 private:
  std::uint64_t base_ns_ = 0;
  std::uint64_t base_cycles_ = 0;
};

}  // namespace core
