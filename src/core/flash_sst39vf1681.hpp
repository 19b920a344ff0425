#pragma once
// SST39VF1681 flash (2 MiB): byte reads, the program and erase command sequences, and the
// status mode a consumed command leaves it in. Program and erase take effect at once.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/snapshot_io.hpp"

namespace core {

class Flash {
 public:
  static constexpr std::size_t kSize = 2'097'152;
  static constexpr std::uint32_t kOffsetMask = 0x1FFFFF;
  static constexpr std::uint8_t kStatusByte = 0xC0;

  Flash() : bytes_(kSize, 0xFF) {}
  // `image` must hold exactly kSize bytes (checked by the builder of the external bus).
  explicit Flash(std::span<const std::uint8_t> image) : bytes_(image.begin(), image.end()) {}

  // A bus read: in status mode another offset ends status mode.
  [[gnu::always_inline]] std::uint8_t read(std::uint32_t offset) {
    if (!read_mode_) [[unlikely]] {
      if (offset == status_address_) return kStatusByte;
      read_mode_ = true;
    }
    return bytes_[offset];
  }
  void write(std::uint32_t offset, std::uint8_t data);

  // The content as stored, without the status-mode effects of a bus read.
  std::span<const std::uint8_t> contents() const { return bytes_; }
  // Counts what may have changed the content: programs, erases and snapshot reads. Equal
  // counts of one flash mean equal content (not part of snapshots).
  std::uint64_t changes() const { return changes_; }
  bool read_mode() const { return read_mode_; }
  std::uint64_t status_address() const { return status_address_; }

  void write_snapshot(SnapshotWriter& w) const;
  void read_snapshot(SnapshotReader& r);

  // Lend the content out and take it back, so that a copy of everything else can be made
  // without copying 2 MiB that a snapshot read overwrites anyway.
  std::vector<std::uint8_t> lend_contents() { return std::move(bytes_); }
  void return_contents(std::vector<std::uint8_t>&& bytes) { bytes_ = std::move(bytes); }

 private:
  struct RingEntry {
    bool valid = false;
    std::uint64_t offset = 0;
    std::uint8_t data = 0;
  };
  static constexpr int kRing = 6;

  // The entry `back` writes before the newest (0 = newest) holds (offset, data).
  bool ring_holds(int back, std::uint64_t offset, std::uint8_t data) const;
  void consume(std::uint64_t offset);
  void fill(std::size_t start, std::size_t length);

  std::vector<std::uint8_t> bytes_;
  std::array<RingEntry, kRing> ring_{};
  std::uint8_t ring_index_ = 0;
  bool read_mode_ = true;
  std::uint64_t status_address_ = 0;
  std::uint64_t changes_ = 0;
};

}  // namespace core
