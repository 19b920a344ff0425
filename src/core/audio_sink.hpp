#pragma once
// Where the emulated machine delivers its sound: one mono sample whenever `sample_due`
// answers true. Times are machine ticks at the rate given to `set_clock` (16,000,000 Hz for
// the handheld). The machine owns its sink; the sink must never block the machine.

#include <cstdint>

namespace core {

class AudioSink {
 public:
  virtual ~AudioSink() = default;

  // The rate of the time values the other operations receive.
  virtual void set_clock(std::uint64_t clock_hz) = 0;
  // Whether the next sample is due at machine time `now`.
  virtual bool sample_due(std::uint64_t now) = 0;
  // The first machine time at which `sample_due` may answer true, so the machine need not
  // ask before it. The default, 0, has it asked at every step.
  virtual std::uint64_t next_sample_time() const { return 0; }
  // Delivers the next sample.
  virtual void push_sample(float sample) = 0;
  // Restarts the sample clock at `now` (after a snapshot moved machine time).
  virtual void reset_time_base(std::uint64_t now) = 0;
};

// The sink of a machine without audio output: never asks for a sample.
class SilentSink final : public AudioSink {
 public:
  void set_clock(std::uint64_t) override {}
  bool sample_due(std::uint64_t) override { return false; }
  std::uint64_t next_sample_time() const override { return UINT64_MAX; }
  void push_sample(float) override {}
  void reset_time_base(std::uint64_t) override {}
};

}  // namespace core
