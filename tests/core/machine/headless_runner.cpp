// Headless runner for tests, debugging and measurements of the emulated machine (a test
// tool, not part of the product): builds a machine from an OTP and a flash image, runs a
// number of 1/60-second frames of machine time with no pacing and no buttons pressed, writes
// the last LCD picture as a binary PPM and prints figures. The same inputs always give the
// same picture and the same numbers (wall-clock figures aside).
//
//   vrel2_headless --otp FILE --flash FILE [--frames N] [--ppm FILE] [--snapshot FILE]

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/button_pins.hpp"
#include "core/machine.hpp"

namespace {

struct Options {
  std::string otp, flash, ppm, snapshot;
  std::uint64_t frames = 60;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (arg == "--otp") {
      o.otp = value;
    } else if (arg == "--flash") {
      o.flash = value;
    } else if (arg == "--ppm") {
      o.ppm = value;
    } else if (arg == "--snapshot") {
      o.snapshot = value;
    } else if (arg == "--frames") {
      o.frames = std::strtoull(value.c_str(), nullptr, 10);
    } else {
      return std::nullopt;
    }
  }
  if (o.otp.empty() || o.flash.empty()) return std::nullopt;
  return o;
}

std::optional<std::vector<std::uint8_t>> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool write_file(const std::string& path, const void* data, std::size_t size, const std::string& header = {}) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

std::uint64_t fnv1a(const std::uint8_t* p, std::size_t n) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: vrel2_headless --otp FILE --flash FILE [--frames N] [--ppm FILE] [--snapshot FILE]\n");
    return 2;
  }
  const auto otp = read_file(options->otp);
  const auto flash = read_file(options->flash);
  if (!otp || !flash) {
    std::fprintf(stderr, "cannot read %s\n", !otp ? options->otp.c_str() : options->flash.c_str());
    return 1;
  }

  auto frame = std::make_shared<core::LcdFrame>();
  auto lcd_frames = std::make_shared<std::uint64_t>(0);
  core::FrameSink sink = [frame, lcd_frames](const core::LcdFrame& f, std::size_t) {
    *frame = f;
    ++*lcd_frames;
  };
  auto pins = std::make_unique<core::ButtonPins>(std::make_shared<core::Buttons>(0),
                                                 std::make_shared<std::atomic<std::uint64_t>>(0));
  auto machine = core::Machine::create(*otp, *flash, sink, std::move(pins), std::make_unique<core::SilentSink>());
  if (!machine) {
    std::fprintf(stderr, "Could not start the device: %s\n", machine.error().text().c_str());
    return 1;
  }

  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t k = 1; k <= options->frames; ++k) {
    (*machine)->run_until(k * core::kCpuCyclesPerSecond / 60);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::uint64_t cycles = (*machine)->cycles();
  const double machine_seconds = static_cast<double>(cycles) / core::kCpuCyclesPerSecond;

  if (!options->ppm.empty()) {
    const std::string header = fmt::format("P6\n{} {}\n255\n", core::kLcdWidth, core::kLcdHeight);
    if (!write_file(options->ppm, frame->data(), frame->size(), header)) {
      std::fprintf(stderr, "cannot write %s\n", options->ppm.c_str());
      return 1;
    }
  }
  if (!options->snapshot.empty()) {
    const auto snapshot = (*machine)->save_snapshot();
    if (!write_file(options->snapshot, snapshot.data(), snapshot.size())) {
      std::fprintf(stderr, "cannot write %s\n", options->snapshot.c_str());
      return 1;
    }
  }
  fmt::print("frames {}\ncycles {}\nmachine_seconds {:.6f}\nlcd_frames {}\nframe_fnv1a {:016x}\n",
             options->frames, cycles, machine_seconds, *lcd_frames, fnv1a(frame->data(), frame->size()));
  fmt::print("wall_seconds {:.6f}\nrealtime_multiple {:.2f}\n", wall, wall > 0 ? machine_seconds / wall : 0.0);
  return 0;
}
