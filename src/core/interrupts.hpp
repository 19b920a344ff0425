#pragma once
// The ST2205U interrupt controller: fifteen sources in fixed priority, the firmware's request
// and enable registers (0x3C-0x3F) and the pending word that the interrupt entry serves.
//
// Two copies of the requests exist because the firmware clears its view (`INT_REQ_LO`/`_HI`)
// by writing 0, while the entry logic only looks at the pending word; clearing a request
// register therefore never cancels an interrupt that is already pending.

#include "core/cpu/wdc65c02.hpp"
#include "core/snapshot_io.hpp"
#include "core/st2205u_registers.hpp"

#include <cstdint>
#include <optional>

namespace core {

// Interrupt sources, in priority order (the lowest number is served first).
namespace irq {
inline constexpr int kPortEdge = 0;      // port 4 edge detector (registers 0x3A/0x3B)
inline constexpr int kTimer0 = 1;        // timers 0-3 are sources 1-4
inline constexpr int kPort0Change = 5;   // an input change of the port at register 0x00
inline constexpr int kBaseTimer = 6;
inline constexpr int kUsb = 12;
inline constexpr int kUnused13 = 13;     // request bit 14, raised by nothing
inline constexpr int kRtc = 14;          // request bit 15
inline constexpr int kSourceCount = 15;
}  // namespace irq

// Request bit 13 does not exist: the high-byte mask clears it everywhere.
inline constexpr std::uint8_t kIntHiMask = 0xDF;

// Request bit of a source (sources 13 and 14 skip bit 13) and the source of a bit;
// `source_of_bit(13)` has no source and answers -1.
constexpr int request_bit_of(int source) { return source < 13 ? source : source + 1; }
constexpr int source_of_bit(int bit) { return bit < 13 ? bit : (bit == 13 ? -1 : bit - 1); }

// Vector address of a source: 0x7FF8 down by 2 to 0x7FE0 for sources 0-12, then 0x7FDC
// and 0x7FDA (0x7FDE belongs to the missing bit 13).
constexpr std::uint16_t vector_of(int source) {
  return static_cast<std::uint16_t>(0x7FF8 - 2 * request_bit_of(source));
}

class InterruptController {
 public:
  // Raises a source: only when its enable bit is set does it reach `INT_REQ_*` and the
  // pending word; a disabled source is forgotten at once. Out-of-range sources are ignored.
  void request_interrupt(int source);

  // Registers 0x3C-0x3F; other register numbers read 0 and ignore writes.
  std::uint8_t read(std::uint8_t reg) const;
  void write(std::uint8_t reg, std::uint8_t data);

  // The highest-priority pending source, if any.
  std::optional<int> pending_source() const;

  bool in_service() const { return in_service_; }
  // RTI ends the service of the current interrupt.
  void end_service() { in_service_ = false; }

  std::uint16_t pending() const { return pending_; }
  std::uint16_t requests() const { return static_cast<std::uint16_t>(req_lo_ | (req_hi_ << 8)); }
  std::uint16_t enables() const { return static_cast<std::uint16_t>(en_lo_ | (en_hi_ << 8)); }

  // Marks `source` as entered: clears its pending bit only and sets the in-service flag.
  void begin_service(int source);

  // Snapshot record, 7 bytes: INT_REQ_LO, INT_REQ_HI, pending low, pending high, INT_EN_LO,
  // INT_EN_HI, in-service flag. `load` masks every value and changes nothing on failure.
  void save(SnapshotWriter& out) const;
  bool load(SnapshotReader& in);

  friend bool operator==(const InterruptController&, const InterruptController&) = default;

 private:
  std::uint8_t req_lo_ = 0;
  std::uint8_t req_hi_ = 0;
  std::uint16_t pending_ = 0;
  std::uint8_t en_lo_ = 0;
  std::uint8_t en_hi_ = 0;
  bool in_service_ = false;
};

// Chooses and enters the highest-priority pending interrupt, once per machine step after
// everything else. `was_in_service` is the in-service flag as it stood when the step began.
// Any pending source wakes a waiting CPU, whatever the I flag says; entry needs the I flag
// clear and the in-service flag clear both now and at the start of the step. The in-service
// flag is set before the entry reads its vector, so the interrupt bank (registers 0x30/0x31)
// maps the vector. Entry takes no cycles and leaves the I and D flags alone. Returns the
// entered source, if any.
template <cpu::CpuBus Bus>
std::optional<int> serve_interrupts(InterruptController& ic, bool was_in_service, cpu::Wdc65c02& cpu, Bus& bus) {
  const std::optional<int> source = ic.pending_source();
  if (!source) return std::nullopt;
  cpu.waiting = false;
  if (cpu.I || ic.in_service() || was_in_service) return std::nullopt;
  ic.begin_service(*source);
  cpu::enter_interrupt<cpu::MachineRules>(cpu, bus, vector_of(*source));
  return source;
}

}  // namespace core
