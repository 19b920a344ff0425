#pragma once
// The seven GPIO ports of the ST2205U (data 0x00-0x05 and 0x4E, direction 0x08-0x0D and
// 0x4F), the stored registers 0x06/0x07/0x0E/0x0F, and the port-4 edge detector (0x3A/0x3B).

#include <array>
#include <cstdint>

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

  std::uint8_t read(int k) const {
    const GpioPort& p = ports[static_cast<std::size_t>(k)];
    return static_cast<std::uint8_t>((p.latch & p.direction) | (p.pins & ~p.direction));
  }
  void write(int k, std::uint8_t v) {
    GpioPort& p = ports[static_cast<std::size_t>(k)];
    p.latch = static_cast<std::uint8_t>((p.latch & ~p.direction) | (v & p.direction));
    p.shadow = static_cast<std::uint8_t>((p.shadow & p.direction) | (v & ~p.direction));
  }
  void set_direction(int k, std::uint8_t v) {
    ports[static_cast<std::size_t>(k)].direction = v;
  }

  struct Refresh {
    PinLevels levels = 0;
    bool port0_changed = false;
    bool edge_fired = false;
  };
  // A pin refresh, with `carrier` already holding this step's value: samples `in` into the
  // pins, runs the port-4 edge detector and builds the levels word. With the inputs of the
  // previous refresh and no port write since, it changes nothing and gives the same levels,
  // so the machine only refreshes when a register was written, at the start of a run and
  // when the pins provider asks for it.
  Refresh refresh(const PinInputs& in);

  void write_ports_snapshot(SnapshotWriter& w) const;  // pins, latch, shadow per port
  void read_ports_snapshot(SnapshotReader& r);
  void write_misc_snapshot(SnapshotWriter& w) const;   // 0x06, 0x07, directions, ... carrier
  void read_misc_snapshot(SnapshotReader& r);
};

}  // namespace core
