#pragma once
// The ST2205U as the 65C02 core sees it: a 64 KiB address space of the register file
// (0x00-0x7F), 32 KiB of internal RAM and three bank windows onto the external bus. It holds
// the blocks the register file reaches (ports, timers, base timer, interrupts, sound, clock)
// and implements the banks, the DMA engine and the multiplier itself.
//
// `bus_read` and `bus_write` are the hot path: RAM and window accesses are inline array
// accesses (through a table of the windows' pieces, rebuilt when a bank register or the flash
// mode changes), and the register file dispatches through one switch over its named
// registers; nothing allocates.

#include <array>
#include <cstdint>

#include "core/external_bus.hpp"
#include "core/gpio_ports.hpp"
#include "core/interrupts.hpp"
#include "core/rtc.hpp"
#include "core/snapshot_io.hpp"
#include "core/sound.hpp"
#include "core/st2205u_registers.hpp"
#include "core/timers.hpp"
#include "core/usb_block.hpp"

namespace core {

inline constexpr std::size_t kRamSize = 32'768;

class St2205u {
 public:
  explicit St2205u(ExternalBus external) : external_(std::move(external)) {
    decode_banks();
    build_pieces();
  }

  // Window accesses go through the piece table: one load finds the host bytes behind an
  // 8 KiB piece, and only pieces without plain bytes behind them (LCD, flash outside read
  // mode, OTP and flash writes, the RAM piece under the USB window) decode the bank.
  [[gnu::always_inline]] std::uint8_t bus_read(std::uint16_t address) {
    if (address >= 0x2000) [[likely]] {
      const std::uint8_t* piece = pieces_.read[piece_index(address)];
      if (piece != nullptr) [[likely]] return piece[address & kPieceMask];
      return window_read(address);
    }
    if (address >= 0x80) return ram_read(address);
    return register_read(static_cast<std::uint8_t>(address));
  }
  [[gnu::always_inline]] void bus_write(std::uint16_t address, std::uint8_t data) {
    if (address >= 0x2000) [[likely]] {
      std::uint8_t* piece = pieces_.write[piece_index(address)];
      if (piece != nullptr) [[likely]] {
        piece[address & kPieceMask] = data;
      } else {
        window_write(address, data);
      }
    } else if (address >= 0x80) {
      ram_write(address, data);
    } else {
      register_write(static_cast<std::uint8_t>(address), data);
    }
  }

  // The block is the CPU's bus: `read` and `write` are `bus_read` and `bus_write`, page zero
  // (registers below 0x80, RAM above) and the stack page (always RAM) have shorter paths
  // that see the same bytes, and RTI ends the interrupt service.
  [[gnu::always_inline]] std::uint8_t read(std::uint16_t address) { return bus_read(address); }
  [[gnu::always_inline]] void write(std::uint16_t address, std::uint8_t data) { bus_write(address, data); }
  [[gnu::always_inline]] std::uint8_t read_zero_page(std::uint8_t offset) {
    if (offset >= 0x80) [[likely]] return ram_[offset];
    return register_read(offset);
  }
  [[gnu::always_inline]] void write_zero_page(std::uint8_t offset, std::uint8_t data) {
    if (offset >= 0x80) [[likely]] {
      ram_[offset] = data;
    } else {
      register_write(offset, data);
    }
  }
  // The plain bytes around `address` for the CPU's opcode and operand fetches: its 8 KiB
  // piece where the piece table has host bytes behind it, and internal RAM below 0x2000
  // outside the register file and the USB block's buffer window. Valid until the piece
  // table is rebuilt or the interrupt service ends, both of which end a quiet row.
  cpu::FetchWindow fetch_window(std::uint16_t address) const {
    if (address >= 0x2000) {
      const std::uint8_t* piece = pieces_.read[piece_index(address)];
      if (piece == nullptr) return {};
      return {piece, static_cast<std::uint16_t>(address & ~kPieceMask), 1u << kPieceShift};
    }
    constexpr std::uint16_t above_usb = UsbBlock::kWindowStart + UsbBlock::kWindowSize;
    if (address >= above_usb) return {ram_.data() + above_usb, above_usb, 0x2000u - above_usb};
    if (address >= 0x80 && address < UsbBlock::kWindowStart) {
      return {ram_.data() + 0x80, 0x80, UsbBlock::kWindowStart - 0x80u};
    }
    return {};
  }
  std::uint8_t read_stack(std::uint8_t offset) const { return ram_[0x100u | offset]; }
  void write_stack(std::uint8_t offset, std::uint8_t data) { ram_[0x100u | offset] = data; }
  void on_rti() {
    interrupts.end_service();
    quiet_row_end_ = 0;
  }
  // Timer registers bring the timers up to the CPU's cycle counter (`set_cycle_clock`).
  static constexpr bool watches_cycle_counter = true;

  std::uint8_t register_read(std::uint8_t reg);
  void register_write(std::uint8_t reg, std::uint8_t data);

  std::uint8_t port_read(int port) const { return ports.read(port); }
  void port_write(int port, std::uint8_t data) { ports.write(port, data); }

  // The bank of a window as the translation uses it: (high read value << 8) | low read
  // value, read values being value OR NOT mask. `window` is a BankWindow number.
  std::uint16_t bank(int window) const { return bank_of(static_cast<BankWindow>(window & 3)); }
  // A read of 0x4000-0x7FFF through the interrupt bank (0x30/0x31), whatever the in-service
  // flag says; the reset vector is fetched this way.
  std::uint8_t interrupt_window_read(std::uint16_t address) {
    return mapped_read(bank_of(BankWindow::Interrupt), 14, address);
  }

  // Blocks reached through the register file; the machine advances them each step.
  GpioPorts ports;
  Timers timers;
  BaseTimer base_timer;
  InterruptController interrupts;
  Psg psg;
  Rtc rtc;
  UsbBlock usb;  // not part of snapshots

  // Whether the firmware wrote a register since the last call that may have moved a
  // device's next event or changed the pin levels or the interrupt state.
  bool take_register_writes() {
    const bool written = registers_written_;
    registers_written_ = false;
    return written;
  }
  // The cycle count up to which the machine runs a row of steps that change no device. An
  // instruction ends the row early (the limit drops to 0) when it writes a register that
  // needs the devices looked at, when its RTI ends the interrupt service (which the next
  // step's interrupt entry depends on), or when the piece table is rebuilt (the CPU's fetch
  // window may lie in a piece that changed).
  std::uint64_t quiet_row_end() const { return quiet_row_end_; }
  void begin_quiet_row(std::uint64_t end) { quiet_row_end_ = end; }

  // Timers change nothing anyone sees between overflows but their counts, so the machine
  // runs them only at an overflow (`run_timers_to`) and otherwise notes how far they would
  // have run (`skip_timers`); the counts are brought up to date only where they are seen:
  // before a timer register is read or written, and in snapshots.
  bool timers_running() const {
    return timers.enabled(0) || timers.enabled(1) || timers.enabled(2) || timers.enabled(3);
  }
  std::uint8_t run_timers_to(std::uint64_t cycles) {
    timers_stale_ = false;
    return run_timers(timers, interrupts, psg, cycles);
  }
  void skip_timers(std::uint64_t cycles) {
    timers_stale_ = true;
    timers_skipped_to_ = cycles;
  }
  // The machine may run several instructions between two skips; given its cycle counter
  // (which holds the start of the instruction during any access), lagging timers are brought
  // up to it rather than to the last skip.
  void set_cycle_clock(const std::uint64_t* cycles) { cycle_clock_ = cycles; }
  void sync_timers() {
    if (!timers_stale_) return;
    timers.run(skipped_to());
    timers_stale_ = false;
  }
  // The timers as they would be had they run every step.
  Timers current_timers() const {
    Timers t = timers;
    if (timers_stale_) t.run(skipped_to());
    return t;
  }
  // After a snapshot replaced the timers, their counts are current.
  void timers_restored() { timers_stale_ = false; }

  ExternalBus& external() { return external_; }
  const ExternalBus& external() const { return external_; }
  std::array<std::uint8_t, kRamSize>& ram() { return ram_; }
  const std::array<std::uint8_t, kRamSize>& ram() const { return ram_; }

  // Snapshot parts of this block that the machine writes between the others' parts.
  void write_fixed_snapshot(SnapshotWriter& w) const;  // RAM, banks, DMA, ports (32,840 bytes)
  void read_fixed_snapshot(SnapshotReader& r);
  void write_multiplier_snapshot(SnapshotWriter& w) const;
  void read_multiplier_snapshot(SnapshotReader& r);

 private:
  // Masks of the bank registers 0x30-0x37.
  static constexpr std::array<std::uint8_t, 8> kBankMask = {0xFF, 0x8F, 0xFF, 0x8F, 0xFF, 0x87, 0xFF, 0x9F};
  static constexpr unsigned kPieceShift = 13;
  static constexpr std::uint16_t kPieceMask = 0x1FFF;

  [[gnu::always_inline]] std::uint16_t bank_of(BankWindow w) const { return decoded_banks_[static_cast<int>(w)]; }
  // The translation's bank word of a window, kept in `decoded_banks_` so that a decoding
  // access reads one value.
  std::uint16_t decode_bank(BankWindow w) const {
    const std::size_t low = bank_register(w) - kRegBankFirst;
    const auto lo = static_cast<std::uint8_t>(banks_[low] | ~kBankMask[low]);
    const auto hi = static_cast<std::uint8_t>(banks_[low + 1] | ~kBankMask[low + 1]);
    return static_cast<std::uint16_t>(hi << 8 | lo);
  }
  void decode_banks() {
    for (int w = 0; w < kBankWindowCount; ++w) decoded_banks_[w] = decode_bank(static_cast<BankWindow>(w));
  }

  // The host bytes behind each 8 KiB piece of the address space, for reads and for writes;
  // entries 0-7 serve outside interrupt service, 8-15 in it (they differ in 0x4000-0x7FFF).
  // Null sends the access down the decoding path. A copied or moved block gets an empty
  // table (its entries would point into the original) that the decoding path rebuilds.
  struct Pieces {
    std::array<const std::uint8_t*, 16> read{};
    std::array<std::uint8_t*, 16> write{};
    bool flash_read_mode = true;  // the flash mode the table was built for
    bool stale = true;
    Pieces() = default;
    Pieces(const Pieces&) {}
    Pieces& operator=(const Pieces&) {
      drop();
      return *this;
    }
    void drop() {
      read.fill(nullptr);
      write.fill(nullptr);
      stale = true;
    }
  };
  [[gnu::always_inline]] std::size_t piece_index(std::uint16_t address) const {
    return (interrupts.in_service() ? 8u : 0u) | (address >> kPieceShift);
  }
  // Also ends a quiet row.
  void build_pieces();
  // After an access that may have moved the flash in or out of read mode.
  void check_flash_mode() {
    if (external_.flash().read_mode() != pieces_.flash_read_mode) build_pieces();
  }

  // Bank and shift of the window that holds `address` (0x2000-0xFFFF).
  struct Mapping {
    std::uint16_t bank;
    unsigned shift;
  };
  Mapping mapping(std::uint16_t address, bool in_service) const {
    if (address >= 0x8000) return {bank_of(BankWindow::C), 15};
    if (address >= 0x4000) return {in_service ? bank_of(BankWindow::Interrupt) : bank_of(BankWindow::B), 14};
    return {bank_of(BankWindow::A), 13};
  }
  [[gnu::noinline]] std::uint8_t window_read(std::uint16_t address) {
    if (pieces_.stale) build_pieces();
    const Mapping m = mapping(address, interrupts.in_service());
    const std::uint8_t value = mapped_read(m.bank, m.shift, address);
    check_flash_mode();
    return value;
  }
  [[gnu::noinline]] void window_write(std::uint16_t address, std::uint8_t data) {
    if (pieces_.stale) build_pieces();
    const Mapping m = mapping(address, interrupts.in_service());
    mapped_write(m.bank, m.shift, address, data);
    check_flash_mode();
  }
  std::uint8_t mapped_read(std::uint16_t bank, unsigned shift, std::uint16_t address) {
    if (bank & 0x8000) return ram_read(address & 0x7FFF);
    return external_.read((std::uint32_t{bank} << shift) | (address & ((1u << shift) - 1)));
  }
  void mapped_write(std::uint16_t bank, unsigned shift, std::uint16_t address, std::uint8_t data) {
    if (bank & 0x8000) {
      ram_write(address & 0x7FFF, data);
    } else {
      external_.write((std::uint32_t{bank} << shift) | (address & ((1u << shift) - 1)), data);
    }
  }

  // Internal RAM, with the USB block's buffer window over 0x0200-0x028F while it is on.
  [[gnu::always_inline]] std::uint8_t ram_read(std::uint16_t ram_address) {
    const auto offset = static_cast<std::uint16_t>(ram_address - UsbBlock::kWindowStart);
    if (offset < UsbBlock::kWindowSize && usb.window_on()) [[unlikely]] return usb.window_read(offset);
    return ram_[ram_address];
  }
  [[gnu::always_inline]] void ram_write(std::uint16_t ram_address, std::uint8_t data) {
    const auto offset = static_cast<std::uint16_t>(ram_address - UsbBlock::kWindowStart);
    if (offset < UsbBlock::kWindowSize && usb.window_on()) [[unlikely]] {
      usb.window_write(offset, data);
      return;
    }
    ram_[ram_address] = data;
  }

  struct DmaChannel {  // one side of the DMA: pointer and bank
    std::uint8_t ptr_lo = 0, ptr_hi = 0, bank_lo = 0, bank_hi = 0;
  };
  void dma_register_write(std::uint8_t reg, std::uint8_t data);
  std::uint8_t dma_register_read(std::uint8_t reg) const;
  void run_dma();
  static void dma_advance(DmaChannel& c);

  std::array<std::uint8_t, kRamSize> ram_{};
  std::array<std::uint8_t, 8> banks_ = {0, 0, 0, 0, 0, 0, 0, 0x80};  // registers 0x30-0x37
  std::array<std::uint16_t, kBankWindowCount> decoded_banks_{};  // by BankWindow
  Pieces pieces_;
  DmaChannel dma_source_{}, dma_destination_{};
  std::uint8_t dma_count_lo_ = 0, dma_count_hi_ = 0, dma_view_ = 0, dma_mode_ = 0;
  std::uint16_t multiplicand_ = 0;
  std::uint16_t product_ = 0;
  std::uint8_t multiplier_ = 0;
  bool multiplicand_low_next_ = false;  // the first write after power-on sets the high byte
  std::uint64_t skipped_to() const { return cycle_clock_ != nullptr ? *cycle_clock_ : timers_skipped_to_; }
  bool timers_stale_ = false;
  std::uint64_t timers_skipped_to_ = 0;
  const std::uint64_t* cycle_clock_ = nullptr;  // the owning machine's CPU cycle counter
  bool registers_written_ = true;
  std::uint64_t quiet_row_end_ = 0;
  ExternalBus external_;
};

}  // namespace core
