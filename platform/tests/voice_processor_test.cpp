// The voice processor's reference delay: a microphone that hears the engine's output much later
// than the canceller can find by itself is cancelled once the reference is held back by that
// delay (less a margin the canceller's own estimate covers).
#include "engine/voice_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace kestrune::platform::engine {
namespace {

// Deterministic noise with a slow envelope, so that it reads as a far-end talker.
std::vector<float> FarEnd(size_t count) {
  std::vector<float> samples(count);
  uint32_t state = 12345;
  for (size_t i = 0; i < count; ++i) {
    state = state * 1664525u + 1013904223u;
    const float white = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f;
    const float envelope = 0.6f + 0.4f * static_cast<float>(std::sin(i * 2 * M_PI / 24000.0));
    samples[i] = 0.5f * white * envelope;
  }
  return samples;
}

// Echo removed over the last two seconds, in dB, with the reference held back by `held` samples.
double RemovedDb(uint32_t delay, uint32_t held) {
  constexpr size_t kSeconds = 12;
  const std::vector<float> mix = FarEnd(kSeconds * 48000);
  std::vector<float> microphone(mix.size(), 0.0f);
  for (size_t i = delay; i < mix.size(); ++i) microphone[i] = 0.5f * mix[i - delay];
  std::unique_ptr<VoiceProcessor> voice = VoiceProcessor::Create({});
  EXPECT_NE(voice, nullptr);
  if (!voice) return 0;
  voice->SetReferenceDelay(held);
  const std::vector<float> echo(480, 0.0f);
  std::vector<float> out;
  for (size_t at = 0; at + 480 <= mix.size(); at += 480)
    voice->Process(mix.data() + at, microphone.data() + at, echo.data(), 480, false, out);
  double before = 0;
  double after = 0;
  for (size_t i = out.size() - 2 * 48000; i < out.size(); ++i) {
    before += static_cast<double>(microphone[i]) * microphone[i];
    after += static_cast<double>(out[i]) * out[i];
  }
  return 10 * std::log10(before / std::max(after, 1e-12));
}

TEST(VoiceProcessor, AReferenceHeldBackByTheEchoDelayCancelsALateEcho) {
  // 700 ms: beyond what the canceller finds by itself.
  constexpr uint32_t kDelay = 33600;
  const double aligned = RemovedDb(kDelay, kDelay - 240);
  const double unaligned = RemovedDb(kDelay, 0);
  std::printf("late echo removed: %.1f dB aligned, %.1f dB not\n", aligned, unaligned);
  EXPECT_GE(aligned, 20.0);
  EXPECT_LT(unaligned, 10.0);
}

TEST(VoiceProcessor, ChangingTheDelayKeepsTheOutputFlowing) {
  std::unique_ptr<VoiceProcessor> voice = VoiceProcessor::Create({});
  ASSERT_NE(voice, nullptr);
  const std::vector<float> zeros(480, 0.0f);
  std::vector<float> out;
  size_t fed = 0;
  for (uint32_t delay : {0u, 4800u, 960u, 0u, 20000u}) {
    voice->SetReferenceDelay(delay);
    EXPECT_EQ(voice->ReferenceDelay(), delay);
    for (int i = 0; i < 10; ++i) {
      voice->Process(zeros.data(), zeros.data(), zeros.data(), 480, false, out);
      fed += 480;
    }
    EXPECT_EQ(out.size(), fed) << "the microphone never waits for the reference";
  }
}

}  // namespace
}  // namespace kestrune::platform::engine
