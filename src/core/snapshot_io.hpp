#pragma once
// Byte writer and reader for machine snapshots: all numbers little-endian, flags written as
// 0 or 1 and read back as "any non-zero byte is true".
//
// The reader is sticky: the first failure is kept, every later read returns 0 and consumes
// nothing, so a part's reader can read all of its fields and let the caller check once. It
// trusts no length in the data: `count` checks a stored element count against the bytes
// that are really left before anyone allocates room for the elements.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// The failures of reading a snapshot; `text()` gives the fixed wording.
struct SnapshotError {
  enum class Kind : std::uint8_t { Truncated, TrailingBytes, NotASavestate, UnsupportedVersion, CorruptField };
  Kind kind = Kind::Truncated;
  std::uint16_t version = 0;   // UnsupportedVersion: the version found
  std::string_view field;      // CorruptField: the field's name (a string literal)

  std::string text() const;
  friend bool operator==(const SnapshotError&, const SnapshotError&) = default;
};

class SnapshotWriter {
 public:
  explicit SnapshotWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void flag(bool v) { out_.push_back(v ? 1 : 0); }
  void u16(std::uint16_t v) { put(v, 2); }
  void u32(std::uint32_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void i16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

  std::vector<std::uint8_t>& buffer() { return out_; }

 private:
  void put(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t>& out_;
};

class SnapshotReader {
 public:
  explicit SnapshotReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
  bool flag() { return u8() != 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
  std::uint64_t u64() { return take(8); }
  std::int16_t i16() { return static_cast<std::int16_t>(u16()); }

  // Fills `out` completely, or fails as truncated and leaves `out` untouched.
  void bytes(std::span<std::uint8_t> out) {
    if (!need(out.size())) return;
    if (!out.empty()) std::memcpy(out.data(), data_.data() + pos_, out.size());
    pos_ += out.size();
  }

  // Reads a 32-bit element count and returns it only when that many elements of
  // `element_size` bytes are still in the data; otherwise fails as truncated and returns 0.
  // Callers may then size a buffer from the result without trusting the file.
  std::uint32_t count(std::size_t element_size) {
    const std::uint32_t n = u32();
    if (failed()) return 0;
    if (element_size != 0 && n > remaining() / element_size) {
      fail({SnapshotError::Kind::Truncated, 0, {}});
      return 0;
    }
    return n;
  }

  // Marks the data as holding a value the state cannot take; `field` names it.
  void corrupt(std::string_view field) { fail({SnapshotError::Kind::CorruptField, 0, field}); }
  void fail(SnapshotError e) {
    if (!error_) error_ = e;
  }

  bool failed() const { return error_.has_value(); }
  const std::optional<SnapshotError>& error() const { return error_; }
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  bool need(std::size_t n) {
    if (failed()) return false;
    if (remaining() < n) {
      fail({SnapshotError::Kind::Truncated, 0, {}});
      return false;
    }
    return true;
  }
  std::uint64_t take(int n) {
    if (!need(static_cast<std::size_t>(n))) return 0;
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(data_[pos_ + i]) << (8 * i);
    pos_ += static_cast<std::size_t>(n);
    return v;
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::optional<SnapshotError> error_;
};

}  // namespace core
