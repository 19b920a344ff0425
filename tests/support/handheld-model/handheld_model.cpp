#include "handheld_model.hpp"

#include <algorithm>
#include <cstring>

#include "common/le.hpp"

namespace pocklet_test {

using common::load_be32;
using common::load_le32;
using common::store_le32;

HandheldModel::HandheldModel() : flash_(kFlashSize) {
  for (std::uint32_t p = 0; p < kPageCount; ++p) {
    const Page data = pattern_page(p);
    std::copy(data.begin(), data.end(), flash_.begin() + p * kPageSize);
  }
}

Page HandheldModel::pattern_page(std::uint32_t page) {
  Page data{};
  for (std::size_t i = 0; i < kPageSize; ++i) {
    data[i] = static_cast<std::uint8_t>((i * 31 + page * 17 + (i >> 9)) ^ (page >> 3));
  }
  return data;
}

Page HandheldModel::page(std::uint32_t page) const {
  std::lock_guard lock(mutex_);
  Page data{};
  std::copy_n(flash_.begin() + page * kPageSize, kPageSize, data.begin());
  return data;
}

void HandheldModel::set_page(std::uint32_t page, const Page& data) {
  std::lock_guard lock(mutex_);
  std::copy(data.begin(), data.end(), flash_.begin() + page * kPageSize);
}

void HandheldModel::set_identifiable(bool identifiable) {
  std::lock_guard lock(mutex_);
  identifiable_ = identifiable;
}

void HandheldModel::fail_page_reads(int count) {
  std::lock_guard lock(mutex_);
  fail_reads_ = count;
}

void HandheldModel::fail_page_writes(int count) {
  std::lock_guard lock(mutex_);
  fail_writes_ = count;
}

void HandheldModel::drop_page_writes(int count) {
  std::lock_guard lock(mutex_);
  drop_writes_ = count;
}

HandheldStats HandheldModel::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

std::vector<std::uint32_t> HandheldModel::pages_written() const {
  std::lock_guard lock(mutex_);
  return pages_written_;
}

bool HandheldModel::read(std::uint32_t lba, std::span<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  ++stats_.sector_reads;
  if (lba == kReadDataSector) return read_data(bytes);
  std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
  if (lba == 0 && identifiable_ && bytes.size() >= 53) {
    std::memcpy(bytes.data() + 43, "SITRONIX", 8);
    std::memcpy(bytes.data() + 51, "TM", 2);
  }
  return true;
}

bool HandheldModel::write(std::uint32_t lba, std::span<const std::uint8_t> bytes) {
  std::function<void(std::uint32_t)> hook;
  std::uint32_t programmed = 0;
  bool accepted = true;
  {
    std::lock_guard lock(mutex_);
    ++stats_.sector_writes;
    if (lba == kCommandSector) return command_block(bytes);
    if (lba != kWriteDataSector) return true;
    const std::size_t before = pages_written_.size();
    accepted = write_data(bytes);
    if (pages_written_.size() == before) return accepted;
    programmed = pages_written_.back();
    hook = programmed_hook_;
  }
  if (hook) hook(programmed);
  return accepted;
}

void HandheldModel::on_page_programmed(std::function<void(std::uint32_t page)> hook) {
  std::lock_guard lock(mutex_);
  programmed_hook_ = std::move(hook);
}

bool HandheldModel::command_block(std::span<const std::uint8_t> block) {
  if (block.empty()) {
    ++stats_.rejected;
    return false;
  }
  switch (block[0]) {
    case 0x80:
      ++stats_.begins;
      state_ = State::Begun;
      return true;
    case 0x81:
      ++stats_.ends;
      state_ = State::Idle;
      return true;
    case 0x28:
      if (state_ != State::Begun || block.size() < 5) break;
      armed_page_ = load_be32(&block[1]);
      state_ = State::ReadArmed;
      return true;
    case 0x2A:
      if (state_ != State::Begun || block.size() < 9 || load_be32(&block[5]) != kPageSize) break;
      armed_page_ = load_be32(&block[1]);
      state_ = State::WriteArmed;
      return true;
    default:
      break;
  }
  ++stats_.rejected;
  state_ = State::Idle;
  return false;
}

bool HandheldModel::read_data(std::span<std::uint8_t> bytes) {
  if (state_ != State::ReadArmed || fail_reads_ > 0) {
    if (fail_reads_ > 0) --fail_reads_;
    ++stats_.rejected;
    return false;
  }
  std::vector<std::uint8_t> data(kReadPrefix + kPageSize, 0xFF);
  data[0] = static_cast<std::uint8_t>(armed_page_ >> 24);
  data[1] = static_cast<std::uint8_t>(armed_page_ >> 16);
  data[2] = static_cast<std::uint8_t>(armed_page_ >> 8);
  data[3] = static_cast<std::uint8_t>(armed_page_);
  if (armed_page_ < kPageCount) {
    std::copy_n(flash_.begin() + armed_page_ * kPageSize, kPageSize, data.begin() + kReadPrefix);
  } else {
    ++stats_.finishing_reads;
  }
  std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
  std::copy_n(data.begin(), std::min(bytes.size(), data.size()), bytes.begin());
  ++stats_.page_reads;
  return true;
}

bool HandheldModel::write_data(std::span<const std::uint8_t> bytes) {
  if (state_ != State::WriteArmed || armed_page_ >= kPageCount || bytes.size() < kPageSize || fail_writes_ > 0) {
    if (fail_writes_ > 0) --fail_writes_;
    ++stats_.rejected;
    return false;
  }
  state_ = State::Begun;
  if (drop_writes_ > 0) {
    --drop_writes_;
    return true;
  }
  std::copy_n(bytes.begin(), kPageSize, flash_.begin() + armed_page_ * kPageSize);
  ++stats_.page_writes;
  pages_written_.push_back(armed_page_);
  return true;
}

BulkOnlyTarget::BulkOnlyTarget(HandheldModel& model) : model_(model) {}

bool BulkOnlyTarget::out(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (stage_ == Stage::Command) {
    if (bytes.size() != 31 || std::memcmp(bytes.data(), "USBC", 4) != 0) return false;
    ReceivedCbw cbw;
    std::copy(bytes.begin(), bytes.end(), cbw.raw.begin());
    cbw.tag = load_le32(&bytes[4]);
    cbw.length = load_le32(&bytes[8]);
    cbw.flags = bytes[12];
    cbw.opcode = bytes[15];
    cbw.lba = load_be32(&bytes[17]);
    cbw.blocks = static_cast<std::uint16_t>((bytes[22] << 8) | bytes[23]);
    commands_.push_back(cbw);
    current_ = cbw;
    data_.assign(cbw.length, 0);
    position_ = 0;
    const bool reading = (cbw.flags & 0x80) != 0;
    if (cbw.length == 0) {
      finish(reading ? model_.read(cbw.lba, {}) : model_.write(cbw.lba, {}), 0);
    } else if (reading) {
      const bool ok = model_.read(cbw.lba, data_);
      if (!ok) std::fill(data_.begin(), data_.end(), std::uint8_t{0});
      stage_ = Stage::DataIn;
      csw_[12] = ok ? 0 : 1;
    } else {
      stage_ = Stage::DataOut;
    }
    return true;
  }
  if (stage_ != Stage::DataOut) return false;
  const std::size_t take = std::min(bytes.size(), data_.size() - position_);
  std::copy_n(bytes.begin(), take, data_.begin() + position_);
  position_ += take;
  if (position_ == data_.size()) finish(model_.write(current_.lba, data_), 0);
  return true;
}

std::optional<std::vector<std::uint8_t>> BulkOnlyTarget::in(std::size_t max) {
  std::lock_guard lock(mutex_);
  if (stage_ == Stage::DataIn) {
    const std::size_t take = std::min(max, data_.size() - position_);
    std::vector<std::uint8_t> packet(data_.begin() + position_, data_.begin() + position_ + take);
    position_ += take;
    if (position_ == data_.size()) finish(csw_[12] == 0, 0);
    return packet;
  }
  if (stage_ == Stage::Status) {
    stage_ = Stage::Command;
    return std::vector<std::uint8_t>(csw_.begin(), csw_.begin() + std::min(max, csw_.size()));
  }
  return std::nullopt;
}

void BulkOnlyTarget::finish(bool ok, std::uint32_t residue) {
  std::memcpy(csw_.data(), "USBS", 4);
  store_le32(&csw_[4], current_.tag);
  store_le32(&csw_[8], residue);
  csw_[12] = ok ? 0 : 1;
  stage_ = Stage::Status;
}

void BulkOnlyTarget::reset() {
  std::lock_guard lock(mutex_);
  stage_ = Stage::Command;
  data_.clear();
  position_ = 0;
}

std::vector<ReceivedCbw> BulkOnlyTarget::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

}  // namespace pocklet_test
