#pragma once
// What the machine exchanges with the world through its seven GPIO ports: the input pins it
// samples once per step and the levels it reports back.

#include <array>
#include <cstdint>

#include "core/snapshot_io.hpp"

namespace core {

// For port k = 0..6: byte 2k is the input level, byte 2k+1 the driven mask (bit set =
// something outside drives that pin; undriven input pins read back the port's shadow).
using PinInputs = std::array<std::uint8_t, 14>;

// Bit 0: the infrared carrier; byte k+1: the level of port k (the carrier also in port 4 bit 0).
using PinLevels = std::uint64_t;

// Supplies input pins and receives pin levels; owned by the machine and called only on the
// emulation thread, once per step each.
class PinsProvider {
 public:
  virtual ~PinsProvider() = default;
  // The inputs at machine time `t`; the record stays valid until the next call (returning
  // the provider's own record saves a copy per step).
  virtual const PinInputs& read_pins(std::uint64_t t) = 0;
  virtual void output_changed(PinLevels levels, std::uint64_t t) = 0;
  // The machine time before which `read_pins` would answer as it did at `t` with no need to
  // be called: the machine then calls neither function until that time, unless the firmware
  // changed a register (levels may change) or a run starts (outside inputs are looked at).
  // The default asks at every step.
  virtual std::uint64_t quiet_until(std::uint64_t t) const { return t; }
  // The machine time of the next change of the inputs known at `t`, which a CPU waiting for
  // an interrupt may wake for; inputs that arrive from outside later wake the emulation
  // thread themselves. The default is `quiet_until`.
  virtual std::uint64_t next_input_change(std::uint64_t t) const { return quiet_until(t); }
  // Appends the provider's own part of a snapshot.
  virtual void write_snapshot(SnapshotWriter& w) const = 0;
  // Reads the provider's part into a staged copy, reporting failures through the reader;
  // nothing changes until `apply_snapshot`, which the machine calls only after the whole
  // snapshot has read without error (a failed read is simply never applied).
  virtual void read_snapshot(SnapshotReader& r) = 0;
  virtual void apply_snapshot() {}
};

}  // namespace core
