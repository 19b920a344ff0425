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
  dirty = true;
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
  dirty = true;
}

}  // namespace core
