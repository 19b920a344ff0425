#pragma once
// Shared pieces of the machine tests: images, a recording frame sink, a scripted pins
// provider, the machine's log records and the assembled test firmware.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../log_capture.hpp"
#include "core/machine.hpp"
#include "test-paths/test_paths.hpp"

namespace core::test {

// An OTP image of NOPs (0xEA) whose reset vector points at `reset` (window B, 0x4000-0x7FFF).
inline std::vector<std::uint8_t> nop_otp(std::uint16_t reset = 0x4000) {
  std::vector<std::uint8_t> otp(kOtpSize, 0xEA);
  otp[0x3FFC] = static_cast<std::uint8_t>(reset);
  otp[0x3FFD] = static_cast<std::uint8_t>(reset >> 8);
  return otp;
}

// A flash image whose byte at offset o is (o * 7 + o / 4096) & 0xFF, so any misplaced
// offset reads a different value.
inline const std::vector<std::uint8_t>& patterned_flash() {
  static const std::vector<std::uint8_t> flash = [] {
    std::vector<std::uint8_t> f(kFlashSize);
    for (std::size_t o = 0; o < f.size(); ++o) f[o] = static_cast<std::uint8_t>(o * 7 + o / 4096);
    return f;
  }();
  return flash;
}

struct FrameLog {
  std::vector<LcdFrame> frames;
  std::vector<std::size_t> pixel_counts;
};

inline FrameSink recording_sink(std::shared_ptr<FrameLog> log) {
  return [log](const LcdFrame& frame, std::size_t pixels) {
    log->frames.push_back(frame);
    log->pixel_counts.push_back(pixels);
  };
}

// Inputs are set by the test; the latest report is kept and reports are counted. Its snapshot part has the length of the
// desktop's infrared adapter (three flag bytes and a 64-bit time) so sizes match that machine.
class ScriptedPins final : public PinsProvider {
 public:
  PinInputs inputs{};
  std::optional<std::pair<PinLevels, std::uint64_t>> last_report;
  std::uint64_t report_count = 0;
  std::uint8_t part[11] = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  int applied = 0;

  const PinInputs& read_pins(std::uint64_t) override { return inputs; }
  void output_changed(PinLevels levels, std::uint64_t t) override {
    last_report.emplace(levels, t);
    ++report_count;
  }
  void write_snapshot(SnapshotWriter& w) const override { w.bytes(part); }
  void read_snapshot(SnapshotReader& r) override { r.bytes(staged_); }
  void apply_snapshot() override {
    std::copy(std::begin(staged_), std::end(staged_), std::begin(part));
    ++applied;
  }

 private:
  std::uint8_t staged_[11] = {};
};

struct TestMachine {
  std::unique_ptr<Machine> machine;
  ScriptedPins* pins = nullptr;
  std::shared_ptr<FrameLog> frames = std::make_shared<FrameLog>();

  Machine* operator->() { return machine.get(); }
  St2205u& soc() { return machine->soc(); }
};

inline TestMachine make_machine(const std::vector<std::uint8_t>& otp = nop_otp(),
                                const std::vector<std::uint8_t>& flash = patterned_flash()) {
  TestMachine t;
  auto pins = std::make_unique<ScriptedPins>();
  t.pins = pins.get();
  auto built = Machine::create(otp, flash, recording_sink(t.frames), std::move(pins), std::make_unique<SilentSink>());
  EXPECT_TRUE(built.has_value());
  if (built) t.machine = std::move(*built);
  return t;
}

inline std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An image of firmware/test, assembled by the build; nullopt when it cannot be read.
inline std::optional<std::vector<std::uint8_t>> test_firmware(const std::string& name) {
  return read_file(std::filesystem::path(test_paths::value("POCKLET_TEST_FIRMWARE_DIR")) / name);
}

}  // namespace core::test
