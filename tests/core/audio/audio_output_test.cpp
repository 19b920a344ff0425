// The sample queue between the machine and the output device: batching, the sample clock,
// the device callback's trimming and repeating, and the configuration choice.

#include <gtest/gtest.h>

#include <vector>

#include "core/audio_output.hpp"

namespace core {
namespace {

TEST(AudioConfig, FirstFloatConfigurationAtClampedRateAndBuffer) {
  using Range = std::pair<std::uint32_t, std::uint32_t>;
  struct Case {
    std::vector<OutputConfig> offered;
    std::optional<std::uint32_t> rate;
    std::optional<std::uint32_t> buffer;
    std::uint16_t channels;
  };
  const std::vector<Case> cases = {
      {{{2, 48'000, 48'000, Range{64, 4096}, SampleFormat::F32}}, 48'000, 512, 2},
      {{{2, 8'000, 22'050, Range{64, 256}, SampleFormat::F32}}, 22'050, 256, 2},
      {{{1, 8'000, 96'000, Range{1024, 4096}, SampleFormat::F32}}, 44'100, 1024, 1},
      {{{2, 8'000, 96'000, Range{256, 4096}, SampleFormat::F32}}, 44'100, 512, 2},
      {{{2, 8'000, 96'000, std::nullopt, SampleFormat::F32}}, 44'100, std::nullopt, 2},
      // The first float configuration wins, whatever comes before it.
      {{{2, 44'100, 44'100, std::nullopt, SampleFormat::I16}, {6, 8'000, 48'000, std::nullopt, SampleFormat::F32},
        {2, 8'000, 48'000, std::nullopt, SampleFormat::F32}},
       44'100, std::nullopt, 6},
  };
  for (const Case& c : cases) {
    const auto chosen = choose_output_config(c.offered);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->sample_rate, c.rate);
    EXPECT_EQ(chosen->buffer_frames, c.buffer);
    EXPECT_EQ(chosen->channels, c.channels);
  }
  const std::vector<OutputConfig> integers_only = {{2, 44'100, 44'100, std::nullopt, SampleFormat::I16},
                                                   {2, 8'000, 48'000, std::nullopt, SampleFormat::I32}};
  EXPECT_FALSE(choose_output_config(integers_only));
}

std::vector<float> render(AudioReceiver& r, std::size_t samples, std::size_t channels = 1) {
  std::vector<float> out(samples, -9.0f);
  r.render(out, channels);
  return out;
}

TEST(AudioOutput, SamplesFallDueOnePeriodAfterThePreviousDueTime) {
  auto pipe = make_audio_pipe(44'100);
  AudioOutput& out = *pipe.output;
  out.set_clock(16'000'000);
  const double period = 16'000'000.0 / 44'100.0;  // ~362.81 ticks
  EXPECT_FALSE(out.sample_due(362));
  EXPECT_TRUE(out.sample_due(363));
  // Far behind: k checks answer true back to back until the clock caught up.
  const auto now = static_cast<std::uint64_t>(period * 10 + 1);
  int due = 0;
  while (out.sample_due(now)) {
    out.push_sample(0.5f);
    ++due;
  }
  EXPECT_EQ(due, 10);
  out.reset_time_base(1'000'000);
  EXPECT_FALSE(out.sample_due(1'000'362));
  EXPECT_TRUE(out.sample_due(1'000'363));
}

TEST(AudioOutput, NothingReachesTheDeviceBeforeAWholeBatch) {
  auto pipe = make_audio_pipe(44'100);
  for (int i = 0; i < 127; ++i) pipe.output->push_sample(0.5f);
  EXPECT_EQ(render(*pipe.receiver, 64), std::vector<float>(64, 0.0f));
  pipe.output->push_sample(0.25f);  // the 128th sends the batch
  const auto out = render(*pipe.receiver, 130);
  EXPECT_EQ(out[0], 0.5f);
  EXPECT_EQ(out[127], 0.25f);
  EXPECT_EQ(out[128], 0.25f);  // then the last value repeats
  EXPECT_EQ(out[129], 0.25f);
}

TEST(AudioOutput, ABurstOverHalfASecondIsCutToTheNewestTenth) {
  auto pipe = make_audio_pipe(44'100);
  const std::size_t burst = 128 * 200;  // 25,600 > 22,050
  for (std::size_t i = 0; i < burst; ++i) pipe.output->push_sample(static_cast<float>(i));
  const auto out = render(*pipe.receiver, 10);
  // 4,410 newest remain before the callback writes; it takes the oldest of them.
  EXPECT_EQ(out[0], static_cast<float>(burst - 4'410));
  EXPECT_EQ(out[9], static_cast<float>(burst - 4'410 + 9));
  const auto rest = render(*pipe.receiver, 4'400 + 5);
  EXPECT_EQ(rest[4'399], static_cast<float>(burst - 1));
  EXPECT_EQ(rest[4'404], static_cast<float>(burst - 1));
}

TEST(AudioOutput, EveryChannelOfAFrameCarriesTheSample) {
  auto pipe = make_audio_pipe(44'100);
  for (int i = 0; i < 128; ++i) pipe.output->push_sample(static_cast<float>(i + 1));
  EXPECT_EQ(render(*pipe.receiver, 7, 2), (std::vector<float>{1, 1, 2, 2, 3, 3, 4}));
  EXPECT_EQ(render(*pipe.receiver, 3, 3), (std::vector<float>{5, 5, 5}));
}

}  // namespace
}  // namespace core
