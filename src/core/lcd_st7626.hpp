#pragma once
// ST7626 LCD controller on external chip select 3: command and data bytes from the firmware,
// a 68 x 98 display memory of 12-bit pixels, contrast, and the rendering of LcdFrame.

#include <array>
#include <cstdint>
#include <string_view>

#include "core/lcd_frame.hpp"
#include "core/snapshot_io.hpp"

namespace core {

// Command numbers are stored in snapshots; the order is fixed.
enum class LcdCommand : std::uint8_t {
  ExtOn, ExtOff, DisplayOn, DisplayOff, NormalDisplay, InverseDisplay, ComScanDirection,
  DisplayControl, SleepInOutPreparation, SleepIn, SleepOut, PageAddressSet, ColumnAddressSet,
  DataScanDirection, WritingToMemory, ReadingFromMemory, PartialDisplayIn, PartialDisplayOut,
  ReadModifyWriteIn, ReadModifyWriteOut, AreaScrollSet, ScrollStartSet, InternalOscOn,
  InternalOscOff, PowerControl, EcControl, EcIncrease1, EcDecrease1, ReadRegister1,
  ReadRegister2, NoOperation, EepromFunctionStart, Frame1PwmSet, Frame2PwmSet, Frame3PwmSet,
  Frame4PwmSet, AnalogSet, ControlEeprom, CancelEeprom, WriteToEeprom, ReadFromEeprom,
  DisplayPerformanceAdjustment, InternalInitializePreparation,
  None,  // no active command (number 43; stored as 255 in snapshots)
};
inline constexpr int kLcdCommandCount = 43;

std::string_view lcd_command_name(LcdCommand c);

class Lcd {
 public:
  static constexpr std::size_t kRowBytes = 196;
  static constexpr std::size_t kRows = 68;
  static constexpr std::size_t kDdramBytes = kRowBytes * kRows;  // 13,328

  void set_frame_sink(FrameSink sink) { sink_ = std::move(sink); }

  // Bus side: A0 = 0 command/status, A0 = 1 data/0xFF.
  void write(bool a0, std::uint8_t byte) { a0 ? data(byte) : command(byte); }
  std::uint8_t read(bool a0) const { return a0 ? 0xFF : static_cast<std::uint8_t>(display_on_ ? 0x08 : 0x00); }

  // Renders the display memory (black while the display is off) into `out`.
  void render(LcdFrame& out) const;
  // Renders and hands the frame to the sink.
  void lcd_frame_rgb() const;

  void write_snapshot(SnapshotWriter& w) const;
  void read_snapshot(SnapshotReader& r);

  // Inspection for tests and tools.
  const std::array<std::uint8_t, kDdramBytes>& ddram() const { return ddram_; }
  std::uint64_t pointer() const { return pointer_; }
  std::uint16_t contrast() const { return contrast_; }
  bool display_on() const { return display_on_; }
  bool ext() const { return ext_; }
  LcdCommand active() const { return active_; }

 private:
  void command(std::uint8_t byte);
  void data(std::uint8_t byte);
  void write_memory(std::uint8_t byte);
  void move_to_start_page();
  void emit_frame() const;

  std::array<std::uint8_t, kDdramBytes> ddram_{};
  std::uint64_t param_count_ = 0;
  // Kept at most kDdramBytes: a window beyond the display memory parks it at the end,
  // where data bytes are dropped and reported instead of written.
  std::uint64_t pointer_ = 0;
  std::uint16_t contrast_ = 0x1FF;
  std::uint8_t start_page_ = 0, end_page_ = 0, start_column_ = 0, end_column_ = 0;
  LcdCommand active_ = LcdCommand::None;
  bool ext_ = false;
  bool display_on_ = false;
  bool overflow_reported_ = false;  // one report per memory window, not one per byte
  FrameSink sink_;
};

}  // namespace core
