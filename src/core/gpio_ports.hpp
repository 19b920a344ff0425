#pragma once
// The seven GPIO ports of the ST2205U (data 0x00-0x05 and 0x4E, direction 0x08-0x0D and
// 0x4F), the stored registers 0x06/0x07/0x0E/0x0F, and the port-4 edge detector (0x3A/0x3B).

#include <array>
#include <cstdint>
#include <cstring>

#include "core/pins.hpp"
#include "core/snapshot_io.hpp"

namespace core {

struct GpioPort {
  std::uint8_t pins = 0x00;       // last sampled level of every pin
  std::uint8_t latch = 0xFF;      // output register
  std::uint8_t shadow = 0xFF;     // last value written to bits configured as inputs
  std::uint8_t direction = 0x00;  // bit set = output
};

struct GpioPorts {
  static constexpr int kPorts = 7;

  std::array<GpioPort, kPorts> ports{};
  std::uint8_t reg06 = 0, reg07 = 0, reg0e = 0, reg0f = 0;
  std::uint8_t edge_control = 0;  // 0x3A
  std::uint8_t edge_flags = 0;    // 0x3B
  std::uint8_t previous_port4 = 0xFF;
  bool carrier = false;

  // The pins and levels depend only on the inputs, the latches, shadows and directions, so
  // a refresh with the inputs of the previous one and no port write since changes nothing;
  // the step then only re-applies the carrier. Not part of the machine's state.
  bool dirty = true;
  PinInputs last_inputs{};
  PinLevels last_levels = 0;

  std::uint8_t read(int k) const {
    const GpioPort& p = ports[static_cast<std::size_t>(k)];
    return static_cast<std::uint8_t>((p.latch & p.direction) | (p.pins & ~p.direction));
  }
  void write(int k, std::uint8_t v) {
    GpioPort& p = ports[static_cast<std::size_t>(k)];
    p.latch = static_cast<std::uint8_t>((p.latch & ~p.direction) | (v & p.direction));
    p.shadow = static_cast<std::uint8_t>((p.shadow & p.direction) | (v & ~p.direction));
    dirty = true;
  }
  void set_direction(int k, std::uint8_t v) {
    ports[static_cast<std::size_t>(k)].direction = v;
    dirty = true;
  }

  struct Refresh {
    PinLevels levels = 0;
    bool port0_changed = false;
    bool edge_fired = false;
  };
  // A step's pin refresh, with `carrier` already holding this step's value: when `unchanged`
  // (the inputs of the previous refresh and no port write since; nearly every step) the
  // levels are `unchanged_levels` and nothing else happens; otherwise `refresh_changed`
  // samples `in` into the pins, runs the port-4 edge detector and builds the levels word.
  Refresh refresh_changed(const PinInputs& in);
  [[gnu::always_inline]] bool unchanged(const PinInputs& in) const;
  [[gnu::always_inline]] PinLevels unchanged_levels() const {
    constexpr PinLevels kCarrierBits = 1 | (PinLevels{1} << 40);
    return carrier ? (last_levels | kCarrierBits) : last_levels;
  }

  void write_ports_snapshot(SnapshotWriter& w) const;  // pins, latch, shadow per port
  void read_ports_snapshot(SnapshotReader& r);
  void write_misc_snapshot(SnapshotWriter& w) const;   // 0x06, 0x07, directions, ... carrier
  void read_misc_snapshot(SnapshotReader& r);
};

// Two overlapping 8-byte compares instead of a library call: this runs once per step.
inline bool same_inputs(const PinInputs& a, const PinInputs& b) {
  std::uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a.data(), 8);
  std::memcpy(&a1, a.data() + 6, 8);
  std::memcpy(&b0, b.data(), 8);
  std::memcpy(&b1, b.data() + 6, 8);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

inline bool GpioPorts::unchanged(const PinInputs& in) const { return !dirty && same_inputs(in, last_inputs); }

}  // namespace core
