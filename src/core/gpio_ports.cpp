#include "core/gpio_ports.hpp"

namespace core {

void GpioPorts::write_ports_snapshot(SnapshotWriter& w) const {
  for (const GpioPort& p : ports) {
    w.u8(p.pins);
    w.u8(p.latch);
    w.u8(p.shadow);
  }
}

void GpioPorts::read_ports_snapshot(SnapshotReader& r) {
  for (GpioPort& p : ports) {
    p.pins = r.u8();
    p.latch = r.u8();
    p.shadow = r.u8();
  }
}

void GpioPorts::write_misc_snapshot(SnapshotWriter& w) const {
  w.u8(reg06);
  w.u8(reg07);
  for (const GpioPort& p : ports) w.u8(p.direction);  // ports 0-5 (0x08-0x0D), then port 6 (0x4F)
  w.u8(reg0e);
  w.u8(reg0f);
  w.u8(edge_control);
  w.u8(edge_flags);
  w.u8(previous_port4);
  w.flag(carrier);
}

void GpioPorts::read_misc_snapshot(SnapshotReader& r) {
  reg06 = r.u8();
  reg07 = r.u8();
  for (GpioPort& p : ports) p.direction = r.u8();
  reg0e = r.u8();
  reg0f = r.u8();
  edge_control = r.u8();
  edge_flags = r.u8();
  previous_port4 = r.u8();
  carrier = r.flag();
}

GpioPorts::Refresh GpioPorts::refresh(const PinInputs& in) {
  constexpr PinLevels kCarrierBits = 1 | (PinLevels{1} << 40);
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
  if (carrier) out.levels |= kCarrierBits;
  out.port0_changed = ports[0].pins != old_port0;
  out.edge_fired = fired != 0;
  return out;
}

}  // namespace core
