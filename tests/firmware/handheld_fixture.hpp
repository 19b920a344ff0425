#pragma once
// A machine running a built-in image with the desktop's button pins, a recording frame sink
// and an audio sink that takes a sample every 2,000 ticks (8,000 a second of machine time).

#include <gtest/gtest.h>
#include <png.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/button_pins.hpp"
#include "core/machine.hpp"
#include "firmware_images/built_in.hpp"
#include "test-paths/test_paths.hpp"

namespace firmware_images::test {

struct Frames {
  core::LcdFrame last{};
  std::size_t count = 0;
};

// Takes a sample every 2,000 ticks and keeps it, saying when the next one is due.
class RecordingAudio final : public core::AudioSink {
 public:
  std::vector<float> samples;
  void set_clock(std::uint64_t) override {}
  bool sample_due(std::uint64_t now) override {
    if (now < next_) return false;
    next_ = now + 2'000;
    return true;
  }
  std::uint64_t next_sample_time() const override { return next_; }
  void push_sample(float sample) override { samples.push_back(sample); }
  void reset_time_base(std::uint64_t now) override { next_ = now; }

 private:
  std::uint64_t next_ = 0;
};

struct Handheld {
  std::shared_ptr<core::Buttons> buttons = std::make_shared<core::Buttons>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> boot_hold = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<Frames> frames = std::make_shared<Frames>();
  RecordingAudio* audio = nullptr;
  std::unique_ptr<core::Machine> machine;

  // Runs this much machine time from now.
  void run_ms(std::uint64_t ms) { machine->run_until(machine->cycles() + ms * core::kCpuCyclesPerSecond / 1000); }
  void press(std::uint16_t button_bits) { buttons->store(button_bits); }
  core::LcdFrame frame() const {
    core::LcdFrame f;
    machine->render_frame(f);
    return f;
  }
};

// Builds the machine; `boot_to_pc` holds left and menu for the first 3.75 s like the
// emulator's restart into PC-connection mode.
inline Handheld boot(std::span<const std::uint8_t> flash, bool boot_to_pc = false) {
  Handheld h;
  if (boot_to_pc) h.boot_hold->store(60'000'000);
  auto audio = std::make_unique<RecordingAudio>();
  h.audio = audio.get();
  auto frames = h.frames;
  auto built = core::Machine::create(
      built_in_otp(), flash,
      [frames](const core::LcdFrame& f, std::size_t) {
        frames->last = f;
        ++frames->count;
      },
      std::make_unique<core::ButtonPins>(h.buttons, h.boot_hold), std::move(audio));
  EXPECT_TRUE(built.has_value());
  if (built) h.machine = std::move(*built);
  return h;
}

inline Handheld boot(std::string_view character, std::string_view version, bool boot_to_pc = false) {
  const auto image = built_in_image(character, version);
  EXPECT_TRUE(image.has_value()) << character << " " << version;
  return boot(*image, boot_to_pc);
}

// The rows (0..66) in which two frames differ.
inline std::vector<int> differing_rows(const core::LcdFrame& a, const core::LcdFrame& b) {
  std::vector<int> rows;
  for (std::size_t y = 0; y < core::kLcdHeight; ++y) {
    const std::size_t start = y * core::kLcdWidth * 3;
    if (!std::equal(a.begin() + start, a.begin() + start + core::kLcdWidth * 3, b.begin() + start)) {
      rows.push_back(static_cast<int>(y));
    }
  }
  return rows;
}

inline bool rows_within(const std::vector<int>& rows, int first, int last) {
  return !rows.empty() && rows.front() >= first && rows.back() <= last;
}

// The character's colour as the LCD shows it (4-bit levels, 0 brightest).
inline std::array<std::uint8_t, 3> shown_colour(Rgb c) {
  auto shown = [](std::uint8_t v) { return static_cast<std::uint8_t>(255 - 17 * (15 - (v + 8) / 17)); };
  return {shown(c.r), shown(c.g), shown(c.b)};
}

inline std::size_t pixels_of_colour(const core::LcdFrame& f, std::array<std::uint8_t, 3> rgb) {
  std::size_t n = 0;
  for (std::size_t p = 0; p < core::kLcdPixelCount; ++p) {
    if (f[3 * p] == rgb[0] && f[3 * p + 1] == rgb[1] && f[3 * p + 2] == rgb[2]) ++n;
  }
  return n;
}

// Writes the frame, four times enlarged, as a PNG into the build folder; gives the path.
inline std::filesystem::path write_frame_png(const core::LcdFrame& f, const std::string& name) {
  constexpr int kScale = 4;
  const std::filesystem::path folder = test_paths::binary_dir() / "firmware-frames";
  std::filesystem::create_directories(folder);
  std::vector<std::uint8_t> big(core::kLcdPixelCount * kScale * kScale * 3);
  const std::size_t width = core::kLcdWidth * kScale;
  for (std::size_t y = 0; y < core::kLcdHeight * kScale; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const std::size_t src = ((y / kScale) * core::kLcdWidth + x / kScale) * 3;
      std::copy_n(f.begin() + src, 3, big.begin() + (y * width + x) * 3);
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(core::kLcdHeight * kScale);
  image.format = PNG_FORMAT_RGB;
  const auto path = folder / (name + ".png");
  EXPECT_NE(png_image_write_to_file(&image, path.c_str(), 0, big.data(), 0, nullptr), 0) << image.message;
  return path;
}

}  // namespace firmware_images::test
