#pragma once
// A software model of the handheld as a USB host sees it: 512-byte sectors addressed by LBA,
// with the firmware's page protocol of magic sectors in front of a 2 MiB flash.
//
//   sector 0                 identification: "SITRONIX" at 43..50, "TM" at 51..52
//   write sector 49          command block: 0x80 begin, 0x28 + page (BE32) arm a page read,
//                            0x2A + page (BE32) + length (BE32, 4096) arm a page write, 0x81 end
//   read from sector 88      4 leading bytes (the page number, BE32) then the armed page
//   write at sector 51       4096 bytes programmed into the armed page
//
// A read or write block is accepted only after a begin block; the data sectors answer only
// while a page is armed. Everything out of order is rejected (the transport reports a failed
// command), so a client that skips a step is caught. Page 512, one past the flash, reads back
// as 0xFF bytes and counts as a finishing read. Other sectors read as zeros; writes to them are
// accepted and dropped.
//
// Thread-safe: a fake transport may drive it from its own thread while the test inspects it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace pocklet_test {

inline constexpr std::size_t kSectorSize = 512;
inline constexpr std::size_t kPageSize = 4096;
inline constexpr std::size_t kPageCount = 512;
inline constexpr std::size_t kFlashSize = kPageSize * kPageCount;
inline constexpr std::uint32_t kCommandSector = 49;
inline constexpr std::uint32_t kWriteDataSector = 51;
inline constexpr std::uint32_t kReadDataSector = 88;
inline constexpr std::size_t kReadPrefix = 4;

using Page = std::array<std::uint8_t, kPageSize>;

// What the model has seen, for tests to check the client's protocol.
struct HandheldStats {
  int begins = 0;           // 0x80 blocks
  int ends = 0;             // 0x81 blocks
  int page_reads = 0;       // data reads served from sector 88 (finishing reads included)
  int page_writes = 0;      // pages programmed
  int finishing_reads = 0;  // reads of page 512
  int rejected = 0;         // commands refused as out of order or injected failures
  int sector_reads = 0;     // READ(10) commands of any sector
  int sector_writes = 0;    // WRITE(10) commands of any sector
};

class HandheldModel {
 public:
  // Flash filled with a pattern that differs per page and per byte (see pattern_page).
  HandheldModel();

  // The page a fresh model holds at `page`.
  static Page pattern_page(std::uint32_t page);

  Page page(std::uint32_t page) const;
  void set_page(std::uint32_t page, const Page& data);

  // The host side: READ(10) / WRITE(10) of `bytes.size()` bytes starting at sector `lba`.
  // false means the device reports the command as failed (its data is then meaningless).
  bool read(std::uint32_t lba, std::span<std::uint8_t> bytes);
  bool write(std::uint32_t lba, std::span<const std::uint8_t> bytes);

  // Fault injection.
  void set_identifiable(bool identifiable);  // false: sector 0 lacks the signature
  void fail_page_reads(int count);           // the next `count` data reads are refused
  void fail_page_writes(int count);          // the next `count` data writes are refused
  void drop_page_writes(int count);          // the next `count` data writes are acknowledged but lost
  // Called with each page just programmed, before the host hears that the write is done (on
  // the transport's thread, outside the model's lock): a test can end the host right there.
  void on_page_programmed(std::function<void(std::uint32_t page)> hook);

  HandheldStats stats() const;
  std::vector<std::uint32_t> pages_written() const;  // in order, as programmed

 private:
  enum class State { Idle, Begun, ReadArmed, WriteArmed };

  bool command_block(std::span<const std::uint8_t> block);
  bool read_data(std::span<std::uint8_t> bytes);
  bool write_data(std::span<const std::uint8_t> bytes);

  mutable std::mutex mutex_;
  std::vector<std::uint8_t> flash_;
  State state_ = State::Idle;
  std::uint32_t armed_page_ = 0;
  bool identifiable_ = true;
  int fail_reads_ = 0;
  int fail_writes_ = 0;
  int drop_writes_ = 0;
  HandheldStats stats_;
  std::vector<std::uint32_t> pages_written_;
  std::function<void(std::uint32_t)> programmed_hook_;
};

// One command block wrapper as the device received it.
struct ReceivedCbw {
  std::array<std::uint8_t, 31> raw{};
  std::uint32_t tag = 0;
  std::uint32_t length = 0;
  std::uint8_t flags = 0;
  std::uint8_t opcode = 0;
  std::uint32_t lba = 0;
  std::uint16_t blocks = 0;
};

// The mass-storage bulk-only transport in front of a HandheldModel: a 31-byte CBW on bulk
// OUT, the data stage, then a 13-byte CSW on bulk IN that echoes the CBW's tag.
class BulkOnlyTarget {
 public:
  explicit BulkOnlyTarget(HandheldModel& model);

  // Bytes the host sends on bulk OUT: a CBW while waiting for one, else write data.
  // false: the device stalls the endpoint (malformed CBW, or data it does not expect).
  bool out(std::span<const std::uint8_t> bytes);

  // At most `max` bytes the device has ready on bulk IN (the data stage, then the CSW).
  // Empty optional: nothing is ready (a USB host would see a NAK).
  std::optional<std::vector<std::uint8_t>> in(std::size_t max);

  // Bulk-Only Mass Storage Reset: drop the command under way and wait for a CBW.
  void reset();

  // Every CBW received, in order.
  std::vector<ReceivedCbw> commands() const;

 private:
  enum class Stage { Command, DataOut, DataIn, Status };
  void finish(bool ok, std::uint32_t residue);

  HandheldModel& model_;
  mutable std::mutex mutex_;
  Stage stage_ = Stage::Command;
  ReceivedCbw current_;
  std::vector<std::uint8_t> data_;
  std::size_t position_ = 0;
  std::array<std::uint8_t, 13> csw_{};
  std::vector<ReceivedCbw> commands_;
};

}  // namespace pocklet_test
