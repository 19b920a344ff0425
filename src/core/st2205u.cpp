#include "core/st2205u.hpp"

#include <fmt/format.h>

namespace core {
namespace {

// Masks of the DMA registers as seen through 0x58-0x5B: pointer low/high, bank low/high.
constexpr std::array<std::uint8_t, 4> kDmaSideMask = {0xFF, 0x7F, 0xFF, 0x87};

void report_unimplemented_write(std::uint8_t reg) {
  fmt::print("Unimplemented write of register {:02X}\n", reg);
}

// Port number of a data register (0x00-0x05, 0x4E) or direction register (0x08-0x0D, 0x4F).
constexpr int kPort6 = 6;

}  // namespace

std::uint16_t St2205u::bank(int window) const {
  switch (window) {
    case 0: return bank_of(6);
    case 1: return bank_of(2);
    case 2: return bank_of(4);
    default: return bank_of(0);
  }
}

std::uint8_t St2205u::register_read(std::uint8_t reg) {
  switch (reg) {
    case 0x00: case 0x01: case 0x02: case 0x03: case 0x04: case 0x05:
      return ports.read(reg);
    case 0x06: return ports.reg06;
    case 0x07: return ports.reg07;
    case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
      return ports.ports[reg - 0x08u].direction;
    case 0x0E: return ports.reg0e;
    case 0x0F: return ports.reg0f;
    case 0x10: case 0x11: case 0x12: case 0x13: case 0x14: case 0x15: case 0x16: case 0x17:
    case 0x18: case 0x19: case 0x1A: case 0x1B: case 0x1E: case 0x1F:
      return psg.read(reg);
    case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25: case 0x26: case 0x27:
    case 0x28:
      return timers.read(reg);
    case 0x2A: case 0x2B: case 0x2C:
      return base_timer.read(reg);
    case 0x2E: case 0x2F:
      return rtc.read(reg);
    case 0x30: case 0x31: case 0x32: case 0x33: case 0x34: case 0x35: case 0x36: case 0x37: {
      const std::size_t i = reg - 0x30u;
      return static_cast<std::uint8_t>(banks_[i] | ~kBankMask[i]);
    }
    case 0x3A: return ports.edge_control;
    case 0x3B: return ports.edge_flags;
    case 0x3C: case 0x3D: case 0x3E: case 0x3F:
      return interrupts.read(reg);
    case 0x4E: return ports.read(kPort6);
    case 0x4F: return ports.ports[kPort6].direction;
    case 0x58: case 0x59: case 0x5A: case 0x5B: case 0x5C: case 0x5D: case 0x5E: case 0x5F:
      return dma_register_read(reg);
    case 0x6E: return static_cast<std::uint8_t>(product_);
    case 0x6F: return static_cast<std::uint8_t>(product_ >> 8);
    case 0x70: case 0x71: case 0x72: case 0x73: case 0x74: case 0x75: case 0x76: case 0x77:
      return usb.register_read(reg);
    default:
      // Unimplemented registers (0x1C, 0x1D, 0x29, 0x2D, 0x38, 0x39, 0x40-0x4D, 0x50-0x57,
      // 0x60-0x6D) and 0x78-0x7F read 0.
      return 0;
  }
}

void St2205u::register_write(std::uint8_t reg, std::uint8_t data) {
  switch (reg) {
    case 0x00: case 0x01: case 0x02: case 0x03: case 0x04: case 0x05:
      ports.write(reg, data);
      return;
    case 0x06: ports.reg06 = data; return;
    case 0x07: ports.reg07 = data; return;
    case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
      ports.set_direction(reg - 0x08, data);
      return;
    case 0x0E: ports.reg0e = data; return;
    case 0x0F: ports.reg0f = data; return;
    case 0x10: case 0x11: case 0x12: case 0x13: case 0x14: case 0x15: case 0x16: case 0x17:
    case 0x18: case 0x19: case 0x1A: case 0x1B: case 0x1E: case 0x1F:
      psg.write(reg, data);
      return;
    case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25: case 0x26: case 0x27:
      timers.write(reg, data);
      return;
    case 0x28:
      sync_timers();
      timers.write(reg, data);
      return;
    case 0x2A: case 0x2B: case 0x2C:
      base_timer.write(reg, data);
      return;
    case 0x2E: case 0x2F:
      rtc.write(reg, data);
      return;
    case 0x30: case 0x31: case 0x32: case 0x33: case 0x34: case 0x35: case 0x36: case 0x37: {
      const std::size_t i = reg - 0x30u;
      banks_[i] = static_cast<std::uint8_t>(data & kBankMask[i]);
      decoded_banks_[i / 2] = decode_bank(i & ~std::size_t{1});
      return;
    }
    case 0x3A: ports.edge_control = data; return;
    case 0x3B: ports.edge_flags = static_cast<std::uint8_t>(ports.edge_flags & ~data); return;
    case 0x3C: case 0x3D: case 0x3E: case 0x3F:
      interrupts.write(reg, data);
      return;
    case 0x4E: ports.write(kPort6, data); return;
    case 0x4F: ports.set_direction(kPort6, data); return;
    case 0x58: case 0x59: case 0x5A: case 0x5B: case 0x5C: case 0x5D: case 0x5E: case 0x5F:
      dma_register_write(reg, data);
      return;
    case 0x6E:
      multiplier_ = data;
      product_ = static_cast<std::uint16_t>(data * multiplicand_);
      return;
    case 0x6F:
      if (multiplicand_low_next_) {
        multiplicand_ = static_cast<std::uint16_t>((multiplicand_ & 0xFF00) | data);
      } else {
        multiplicand_ = static_cast<std::uint16_t>((multiplicand_ & 0x00FF) | (data << 8));
      }
      multiplicand_low_next_ = !multiplicand_low_next_;
      return;
    case 0x70: case 0x71: case 0x72: case 0x73: case 0x74: case 0x75: case 0x76: case 0x77:
      usb.register_write(reg, data);
      return;
    default:
      report_unimplemented_write(reg);
      return;
  }
}

std::uint8_t St2205u::dma_register_read(std::uint8_t reg) const {
  const DmaChannel& side = (dma_view_ & 1) ? dma_destination_ : dma_source_;
  switch (reg) {
    case 0x58: return side.ptr_lo;
    case 0x59: return side.ptr_hi;
    case 0x5A: return side.bank_lo;
    case 0x5B: return side.bank_hi;
    case 0x5C: return dma_count_lo_;
    case 0x5D: return dma_count_hi_;
    case 0x5E: return dma_view_;
    default: return dma_mode_;
  }
}

void St2205u::dma_register_write(std::uint8_t reg, std::uint8_t data) {
  DmaChannel& side = (dma_view_ & 1) ? dma_destination_ : dma_source_;
  switch (reg) {
    case 0x58: side.ptr_lo = static_cast<std::uint8_t>(data & kDmaSideMask[0]); return;
    case 0x59: side.ptr_hi = static_cast<std::uint8_t>(data & kDmaSideMask[1]); return;
    case 0x5A: side.bank_lo = static_cast<std::uint8_t>(data & kDmaSideMask[2]); return;
    case 0x5B: side.bank_hi = static_cast<std::uint8_t>(data & kDmaSideMask[3]); return;
    case 0x5C: dma_count_lo_ = data; return;
    case 0x5D:
      dma_count_hi_ = static_cast<std::uint8_t>(data & 0x7F);
      run_dma();
      return;
    case 0x5E: dma_view_ = static_cast<std::uint8_t>(data & 0x03); return;
    default: dma_mode_ = static_cast<std::uint8_t>(data & 0x3F); return;
  }
}

void St2205u::dma_advance(DmaChannel& c) {
  c.ptr_lo = static_cast<std::uint8_t>(c.ptr_lo + 1);
  if (c.ptr_lo != 0) return;
  c.ptr_hi = static_cast<std::uint8_t>((c.ptr_hi + 1) & 0x7F);
  if (c.ptr_hi != 0) return;
  const auto bank = static_cast<std::uint16_t>(((c.bank_hi << 8) | c.bank_lo) + 1);
  c.bank_lo = static_cast<std::uint8_t>(bank & 0xFF);
  c.bank_hi = static_cast<std::uint8_t>((bank >> 8) & 0x87);
}

// The transfer runs inside the write of 0x5D and charges no CPU cycles. Each byte goes
// through window C with its bank set to the source, then to the destination; the window's
// own bank registers are restored afterwards, so using the translation directly is the same.
void St2205u::run_dma() {
  const std::uint32_t n = ((std::uint32_t{dma_count_hi_} << 8) | dma_count_lo_) + 1;
  const DmaChannel source_before = dma_source_;
  const DmaChannel destination_before = dma_destination_;
  const auto window_c_bank = [](const DmaChannel& c) {
    const auto lo = static_cast<std::uint8_t>(c.bank_lo);  // | ~0xFF is nothing
    const auto hi = static_cast<std::uint8_t>((c.bank_hi & 0x87) | ~0x87);
    return static_cast<std::uint16_t>(hi << 8 | lo);
  };
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto src = static_cast<std::uint16_t>(0x8000 | (dma_source_.ptr_hi << 8) | dma_source_.ptr_lo);
    const std::uint8_t byte = mapped_read(window_c_bank(dma_source_), 15, src);
    const auto dst =
        static_cast<std::uint16_t>(0x8000 | (dma_destination_.ptr_hi << 8) | dma_destination_.ptr_lo);
    mapped_write(window_c_bank(dma_destination_), 15, dst, byte);
    if (!(dma_mode_ & 0x02)) dma_advance(dma_source_);
    if (!(dma_mode_ & 0x08)) dma_advance(dma_destination_);
  }
  if ((dma_mode_ & 0x03) == 0x01) dma_source_ = source_before;
  if ((dma_mode_ & 0x0C) == 0x04) dma_destination_ = destination_before;
}

void St2205u::write_fixed_snapshot(SnapshotWriter& w) const {
  w.bytes(ram_);
  for (const std::size_t i : {6u, 7u, 2u, 3u, 0u, 1u, 4u, 5u}) w.u8(banks_[i]);
  w.u8(dma_source_.ptr_lo);
  w.u8(dma_source_.ptr_hi);
  w.u8(dma_destination_.ptr_lo);
  w.u8(dma_destination_.ptr_hi);
  w.u8(dma_source_.bank_lo);
  w.u8(dma_source_.bank_hi);
  w.u8(dma_destination_.bank_lo);
  w.u8(dma_destination_.bank_hi);
  w.u8(dma_count_lo_);
  w.u8(dma_count_hi_);
  w.u8(dma_view_);
  w.u8(dma_mode_);
  ports.write_ports_snapshot(w);
  ports.write_misc_snapshot(w);
}

void St2205u::read_fixed_snapshot(SnapshotReader& r) {
  r.bytes(ram_);
  for (const std::size_t i : {6u, 7u, 2u, 3u, 0u, 1u, 4u, 5u}) {
    banks_[i] = static_cast<std::uint8_t>(r.u8() & kBankMask[i]);
  }
  decode_banks();
  const auto masked = [&r](std::uint8_t mask) { return static_cast<std::uint8_t>(r.u8() & mask); };
  dma_source_.ptr_lo = masked(0xFF);
  dma_source_.ptr_hi = masked(0x7F);
  dma_destination_.ptr_lo = masked(0xFF);
  dma_destination_.ptr_hi = masked(0x7F);
  dma_source_.bank_lo = masked(0xFF);
  dma_source_.bank_hi = masked(0x87);
  dma_destination_.bank_lo = masked(0xFF);
  dma_destination_.bank_hi = masked(0x87);
  dma_count_lo_ = masked(0xFF);
  dma_count_hi_ = masked(0x7F);
  dma_view_ = masked(0x03);
  dma_mode_ = masked(0x3F);
  ports.read_ports_snapshot(r);
  ports.read_misc_snapshot(r);
}

void St2205u::write_multiplier_snapshot(SnapshotWriter& w) const {
  w.u8(static_cast<std::uint8_t>(product_));
  w.u8(static_cast<std::uint8_t>(product_ >> 8));
  w.flag(multiplicand_low_next_);
  w.u8(static_cast<std::uint8_t>(multiplicand_));
  w.u8(static_cast<std::uint8_t>(multiplicand_ >> 8));
  w.u8(multiplier_);
}

void St2205u::read_multiplier_snapshot(SnapshotReader& r) {
  const std::uint8_t lo = r.u8();
  const std::uint8_t hi = r.u8();
  product_ = static_cast<std::uint16_t>(lo | (hi << 8));
  multiplicand_low_next_ = r.flag();
  const std::uint8_t m_lo = r.u8();
  const std::uint8_t m_hi = r.u8();
  multiplicand_ = static_cast<std::uint16_t>(m_lo | (m_hi << 8));
  multiplier_ = r.u8();
}

}  // namespace core
