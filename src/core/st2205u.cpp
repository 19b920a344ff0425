#include "core/st2205u.hpp"

#include "core/log_sink.hpp"

namespace core {
namespace {

// Masks of the DMA registers as seen through 0x58-0x5B: pointer low/high, bank low/high.
constexpr std::array<std::uint8_t, 4> kDmaSideMask = {0xFF, 0x7F, 0xFF, 0x87};

void report_unimplemented_write(std::uint8_t reg) {
  log_record(LogLevel::Unimplemented, "core::bus", "Unimplemented write of register {:02X}", reg);
}

// The port of registers 0x4E/0x4F.
constexpr int kPort6 = 6;

}  // namespace

void St2205u::build_pieces() {
  const Flash& flash = external_.flash();
  const bool flash_readable = flash.read_mode();
  // The host bytes behind one piece for reads: RAM (not its first piece, which the USB
  // block's buffer window overlays), OTP, and flash in read mode. Only RAM is written directly.
  const auto ram_piece = [&](std::uint16_t bank, std::uint16_t start) -> std::uint8_t* {
    const std::uint16_t offset = start & 0x7FFF;
    return (bank & 0x8000) && offset >= 0x2000 ? ram_.data() + offset : nullptr;
  };
  const auto read_piece = [&](std::uint16_t bank, unsigned shift, std::uint16_t start) -> const std::uint8_t* {
    if (bank & 0x8000) return ram_piece(bank, start);
    const std::uint32_t address = (std::uint32_t{bank} << shift) | (start & ((1u << shift) - 1));
    switch ((address >> 21) & 31) {
      case 0:
      case 31: return external_.otp().data() + (address & 0x3FFF);
      case 3: return nullptr;
      default: return flash_readable ? flash.contents().data() + (address & Flash::kOffsetMask) : nullptr;
    }
  };
  for (std::size_t service = 0; service < 2; ++service) {
    for (std::size_t p = 0; p < 8; ++p) {
      const std::size_t index = service * 8 + p;
      pieces_.read[index] = nullptr;
      pieces_.write[index] = nullptr;
      if (p == 0) continue;  // register file and internal RAM
      const auto start = static_cast<std::uint16_t>(p << kPieceShift);
      const Mapping m = mapping(start, service != 0);
      pieces_.read[index] = read_piece(m.bank, m.shift, start);
      pieces_.write[index] = ram_piece(m.bank, start);
    }
  }
  pieces_.flash_read_mode = flash_readable;
  pieces_.stale = false;
  quiet_row_end_ = 0;
}

std::uint8_t St2205u::register_read(std::uint8_t reg) {
  switch (reg) {
    case kRegPortData0 ... kRegPortData5:
      return ports.read(reg - kRegPortData0);
    case kRegStored06: return ports.reg06;
    case kRegStored07: return ports.reg07;
    case kRegPortDir0 ... kRegPortDir5:
      return ports.ports[reg - kRegPortDir0].direction;
    case kRegStored0E: return ports.reg0e;
    case kRegStored0F: return ports.reg0f;
    case kRegPsgData0 ... kRegPsgVolume3:
    case kRegPsgControl:
    case kRegPsgModes:
      return psg.read(reg);
    case kRegTimer0Lo ... kRegTimerEnable:
      sync_timers();
      return timers.read(reg);
    case kRegBtEnable ... kRegBtSelect:
      return base_timer.read(reg);
    case kRegRtcControl:
    case kRegRtcData:
      return rtc.read(reg);
    case kRegBankFirst ... kRegBankLast: {
      const std::size_t i = reg - kRegBankFirst;
      return static_cast<std::uint8_t>(banks_[i] | ~kBankMask[i]);
    }
    case kRegEdgeControl: return ports.edge_control;
    case kRegEdgeFlags: return ports.edge_flags;
    case kRegIntReqLo ... kRegIntEnHi:
      return interrupts.read(reg);
    case kRegPort6Data: return ports.read(kPort6);
    case kRegPort6Dir: return ports.ports[kPort6].direction;
    case kRegDmaPtrLo ... kRegDmaMode:
      return dma_register_read(reg);
    case kRegMultiplier: return static_cast<std::uint8_t>(product_);
    case kRegMultiplicand: return static_cast<std::uint8_t>(product_ >> 8);
    case kRegUsbFirst ... kRegUsbLast:
      return usb.register_read(reg);
    default:
      // Unimplemented registers (0x1C, 0x1D, 0x29, 0x2D, 0x38, 0x39, 0x40-0x4D, 0x50-0x57,
      // 0x60-0x6D) and 0x78-0x7F read 0.
      return 0;
  }
}

// Whether a write of `reg` can move a device's next event, change the pin levels or the
// interrupt state, so that the machine has to look at the devices after it. Sound and clock
// settings, banks, DMA and the multiplier take effect on their own or at the device's next
// due step.
static bool write_needs_service(std::uint8_t reg) {
  switch (reg) {
    case kRegPsgData0 ... kRegPsgModes:
    case kRegRtcControl:
    case kRegRtcData:
    case kRegBankFirst ... kRegBankLast:
    case kRegDmaPtrLo ... kRegDmaMode:
    case kRegMultiplier:
    case kRegMultiplicand:
      return false;
    default:
      return true;
  }
}

void St2205u::register_write(std::uint8_t reg, std::uint8_t data) {
  if (write_needs_service(reg)) {
    registers_written_ = true;
    quiet_row_end_ = 0;
  }
  switch (reg) {
    case kRegPortData0 ... kRegPortData5:
      ports.write(reg - kRegPortData0, data);
      return;
    case kRegStored06: ports.reg06 = data; return;
    case kRegStored07: ports.reg07 = data; return;
    case kRegPortDir0 ... kRegPortDir5:
      ports.set_direction(reg - kRegPortDir0, data);
      return;
    case kRegStored0E: ports.reg0e = data; return;
    case kRegStored0F: ports.reg0f = data; return;
    case kRegPsgData0 ... kRegPsgVolume3:
    case kRegPsgControl:
    case kRegPsgModes:
      psg.write(reg, data);
      return;
    case kRegTimer0Lo ... kRegTimerEnable:
      sync_timers();
      timers.write(reg, data);
      return;
    case kRegBtEnable ... kRegBtSelect:
      // The steps before this instruction were taken under the settings it replaces.
      if (cycle_clock_ != nullptr) base_timer.catch_up(2 * *cycle_clock_);
      base_timer.write(reg, data);
      return;
    case kRegRtcControl:
    case kRegRtcData:
      rtc.write(reg, data);
      return;
    case kRegBankFirst ... kRegBankLast: {
      const std::size_t i = reg - kRegBankFirst;
      banks_[i] = static_cast<std::uint8_t>(data & kBankMask[i]);
      const BankWindow w = window_of_bank_register(reg);
      decoded_banks_[static_cast<int>(w)] = decode_bank(w);
      build_pieces();
      return;
    }
    case kRegEdgeControl: ports.edge_control = data; return;
    case kRegEdgeFlags: ports.edge_flags = static_cast<std::uint8_t>(ports.edge_flags & ~data); return;
    case kRegIntReqLo ... kRegIntEnHi:
      interrupts.write(reg, data);
      return;
    case kRegPort6Data: ports.write(kPort6, data); return;
    case kRegPort6Dir: ports.set_direction(kPort6, data); return;
    case kRegDmaPtrLo ... kRegDmaMode:
      dma_register_write(reg, data);
      return;
    case kRegMultiplier:
      multiplier_ = data;
      product_ = static_cast<std::uint16_t>(data * multiplicand_);
      return;
    case kRegMultiplicand:
      if (multiplicand_low_next_) {
        multiplicand_ = static_cast<std::uint16_t>((multiplicand_ & 0xFF00) | data);
      } else {
        multiplicand_ = static_cast<std::uint16_t>((multiplicand_ & 0x00FF) | (data << 8));
      }
      multiplicand_low_next_ = !multiplicand_low_next_;
      return;
    case kRegUsbFirst ... kRegUsbLast:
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
    case kRegDmaPtrLo: return side.ptr_lo;
    case kRegDmaPtrHi: return side.ptr_hi;
    case kRegDmaBankLo: return side.bank_lo;
    case kRegDmaBankHi: return side.bank_hi;
    case kRegDmaCountLo: return dma_count_lo_;
    case kRegDmaCountHi: return dma_count_hi_;
    case kRegDmaView: return dma_view_;
    default: return dma_mode_;
  }
}

void St2205u::dma_register_write(std::uint8_t reg, std::uint8_t data) {
  DmaChannel& side = (dma_view_ & 1) ? dma_destination_ : dma_source_;
  switch (reg) {
    case kRegDmaPtrLo: side.ptr_lo = static_cast<std::uint8_t>(data & kDmaSideMask[0]); return;
    case kRegDmaPtrHi: side.ptr_hi = static_cast<std::uint8_t>(data & kDmaSideMask[1]); return;
    case kRegDmaBankLo: side.bank_lo = static_cast<std::uint8_t>(data & kDmaSideMask[2]); return;
    case kRegDmaBankHi: side.bank_hi = static_cast<std::uint8_t>(data & kDmaSideMask[3]); return;
    case kRegDmaCountLo: dma_count_lo_ = data; return;
    case kRegDmaCountHi:
      dma_count_hi_ = static_cast<std::uint8_t>(data & 0x7F);
      run_dma();
      return;
    case kRegDmaView: dma_view_ = static_cast<std::uint8_t>(data & 0x03); return;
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
  check_flash_mode();  // a transfer into the flash may have left its read mode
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
  // The flash comes later in the snapshot (the machine lends its bytes out until then), so
  // the piece table is left for the first window access to build.
  decode_banks();
  pieces_.drop();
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
