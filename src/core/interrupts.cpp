/*
 * Carries an interrupt from its request to its service. request_interrupt() sets an enabled
 * source's bit in both the request registers and pending_, pending_source() picks from pending_,
 * and begin_service() takes the bit out again. Firmware writes reach only the request and enable
 * registers, so disabling a source does not withdraw an interrupt that is already pending.
 */
#include "core/interrupts.hpp"

#include <bit>

namespace core {

void InterruptController::request_interrupt(int source) {
  if (source < 0 || source >= irq::kSourceCount) return;
  const auto bit = static_cast<std::uint16_t>(1u << request_bit_of(source));
  if ((enables() & bit) == 0) return;
  const std::uint16_t mask = static_cast<std::uint16_t>(0xFF | (kIntHiMask << 8));
  const auto raised = static_cast<std::uint16_t>(bit & mask);
  req_lo_ = static_cast<std::uint8_t>(req_lo_ | raised);
  req_hi_ = static_cast<std::uint8_t>(req_hi_ | (raised >> 8));
  pending_ = static_cast<std::uint16_t>(pending_ | raised);
}

std::uint8_t InterruptController::read(std::uint8_t reg) const {
  switch (reg) {
    case kRegIntReqLo: return req_lo_;
    case kRegIntReqHi: return req_hi_;
    case kRegIntEnLo: return en_lo_;
    case kRegIntEnHi: return en_hi_;
    default: return 0;
  }
}

void InterruptController::write(std::uint8_t reg, std::uint8_t data) {
  switch (reg) {
    // Writing 0 clears a request bit, writing 1 keeps it; nothing sets one.
    case kRegIntReqLo: req_lo_ = static_cast<std::uint8_t>(req_lo_ & data); break;
    case kRegIntReqHi: req_hi_ = static_cast<std::uint8_t>(req_hi_ & data & kIntHiMask); break;
    case kRegIntEnLo: en_lo_ = data; break;
    case kRegIntEnHi: en_hi_ = static_cast<std::uint8_t>(data & kIntHiMask); break;
    default: break;
  }
}

std::optional<int> InterruptController::pending_source() const {
  if (pending_ == 0) return std::nullopt;
  // The lowest set bit has the highest priority: with pending_ at 0x4040, bit 6 (the base timer)
  // is chosen before bit 14.
  const int bit = std::countr_zero(pending_);
  const int source = source_of_bit(bit);
  if (source < 0) return std::nullopt;  // bit 13 is masked on every path into `pending_`
  return source;
}

void InterruptController::begin_service(int source) {
  if (source < 0 || source >= irq::kSourceCount) return;
  // The request register keeps its bit. If the source is raised again during its service, the
  // pending bit returns and waits for end_service().
  pending_ = static_cast<std::uint16_t>(pending_ & ~(1u << request_bit_of(source)));
  in_service_ = true;
}

void InterruptController::save(SnapshotWriter& out) const {
  out.u8(req_lo_);
  out.u8(req_hi_);
  out.u8(static_cast<std::uint8_t>(pending_));
  out.u8(static_cast<std::uint8_t>(pending_ >> 8));
  out.u8(en_lo_);
  out.u8(en_hi_);
  out.flag(in_service_);
}

bool InterruptController::load(SnapshotReader& in) {
  InterruptController next;
  next.req_lo_ = in.u8();
  next.req_hi_ = static_cast<std::uint8_t>(in.u8() & kIntHiMask);
  const std::uint8_t pending_lo = in.u8();
  // A bit 13 let in here would make pending_source() answer nothing and so hold back bits 14 and
  // 15.
  const std::uint8_t pending_hi = static_cast<std::uint8_t>(in.u8() & kIntHiMask);
  next.pending_ = static_cast<std::uint16_t>(pending_lo | (pending_hi << 8));
  next.en_lo_ = in.u8();
  next.en_hi_ = static_cast<std::uint8_t>(in.u8() & kIntHiMask);
  next.in_service_ = in.flag();
  // The reads above are not checked one by one, so this test has to come before the live state is
  // replaced.
  if (in.failed()) return false;
  *this = next;
  return true;
}

}  // namespace core
