#include "core/flash_sst39vf1681.hpp"

#include <algorithm>

#include "core/log_sink.hpp"

namespace core {

bool Flash::ring_holds(int back, std::uint64_t offset, std::uint8_t data) const {
  const RingEntry& e = ring_[static_cast<std::size_t>((ring_index_ + kRing - 1 - back) % kRing)];
  return e.valid && e.offset == offset && e.data == data;
}

void Flash::fill(std::size_t start, std::size_t length) {
  ++changes_;
  std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(start), length, std::uint8_t{0xFF});
}

void Flash::consume(std::uint64_t offset) {
  ring_ = {};
  ring_index_ = 0;
  read_mode_ = false;
  status_address_ = offset;
}

void Flash::write(std::uint32_t offset, std::uint8_t data) {
  const bool erase = ring_holds(0, 0x555, 0x55) && ring_holds(1, 0xAAA, 0xAA) &&
                     ring_holds(2, 0xAAA, 0x80) && ring_holds(3, 0x555, 0x55) &&
                     ring_holds(4, 0xAAA, 0xAA);
  if (erase) {
    if (data == 0x30) {
      fill(offset & 0x1F0000, 0x10000);
    } else if (data == 0x50) {
      fill(offset & 0x1FF000, 0x1000);
    } else if (offset == 0xAAA && data == 0x10) {
      fill(0, kSize);
    } else {
      log_record(LogLevel::GuestError, "core::flash", "Invalid erase command: {:X} {:02X}", offset, data);
    }
    consume(offset);
    return;
  }
  if (ring_holds(0, 0xAAA, 0xA0) && ring_holds(1, 0x555, 0x55) && ring_holds(2, 0xAAA, 0xAA)) {
    bytes_[offset] = data;
    ++changes_;
    consume(offset);
    return;
  }
  ring_[ring_index_] = {true, offset, data};
  ring_index_ = static_cast<std::uint8_t>((ring_index_ + 1) % kRing);
}

void Flash::write_snapshot(SnapshotWriter& w) const {
  w.bytes(bytes_);
  if (read_mode_) {
    w.u8(0);
  } else {
    w.u8(1);
    w.u64(status_address_);
  }
  w.u8(ring_index_);
  for (const RingEntry& e : ring_) {
    w.u8(e.valid ? 1 : 0);
    if (e.valid) {
      w.u64(e.offset);
      w.u8(e.data);
    }
  }
}

void Flash::read_snapshot(SnapshotReader& r) {
  ++changes_;
  bytes_.resize(kSize);
  r.bytes(bytes_);
  const std::uint8_t mode = r.u8();
  if (mode == 0) {
    read_mode_ = true;
    status_address_ = 0;
  } else if (mode == 1) {
    read_mode_ = false;
    status_address_ = r.u64();
  } else {
    r.corrupt("flash read mode");
  }
  const std::uint8_t index = r.u8();
  if (index >= kRing) r.corrupt("flash command ring index");
  ring_index_ = static_cast<std::uint8_t>(index % kRing);
  for (RingEntry& e : ring_) {
    e = {};
    if (r.u8() != 0) {
      e.valid = true;
      e.offset = r.u64();
      e.data = r.u8();
    }
  }
}

}  // namespace core
