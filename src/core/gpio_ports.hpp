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

  struct Refresh {
    PinLevels levels = 0;
    bool port0_changed = false;
    bool edge_fired = false;
  };
  // Samples `in` into the pins, runs the port-4 edge detector and builds the levels word.
  // `carrier` must already hold this step's value.
  Refresh refresh(const PinInputs& in);

  void write_ports_snapshot(SnapshotWriter& w) const;  // pins, latch, shadow per port
  void read_ports_snapshot(SnapshotReader& r);
  void write_misc_snapshot(SnapshotWriter& w) const;   // 0x06, 0x07, directions, ... carrier
  void read_misc_snapshot(SnapshotReader& r);
};

inline GpioPorts::Refresh GpioPorts::refresh(const PinInputs& in) {
  Refresh out;
  const std::uint8_t old_port0 = ports[0].pins;
  for (std::size_t k = 0; k < kPorts; ++k) {
    GpioPort& p = ports[k];
    const std::uint8_t level = in[2 * k];
    const std::uint8_t driven = in[2 * k + 1];
    const std::uint8_t input = static_cast<std::uint8_t>((level & driven) | (p.shadow & ~driven));
    p.pins = static_cast<std::uint8_t>((p.pins & p.direction) | (input & ~p.direction));
    const std::uint8_t shown = static_cast<std::uint8_t>((p.latch & p.direction) | (p.pins & ~p.direction));
    out.levels |= static_cast<PinLevels>(shown) << (8 * k + 8);
  }
  const std::uint8_t now4 = ports[4].pins;
  const std::uint8_t watched = static_cast<std::uint8_t>(edge_control & ~ports[4].direction & 0x07);
  const std::uint8_t fired = (edge_control & 0x20)
                                 ? static_cast<std::uint8_t>(watched & ~previous_port4 & now4)
                                 : static_cast<std::uint8_t>(watched & previous_port4 & ~now4);
  edge_flags |= fired;
  previous_port4 = now4;
  if (carrier) out.levels |= 1 | (PinLevels{1} << 40);
  out.port0_changed = ports[0].pins != old_port0;
  out.edge_fired = fired != 0;
  return out;
}

}  // namespace core
