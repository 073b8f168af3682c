// The queue of rendered cycles between the microphone's thread and the playback stream: priming,
// running dry, a backlog cut back, a full ring, and each cycle's times kept with it.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kestrune_pulse/rendered_cycles.h"

namespace {

using kestrune::platform::live::RenderedCycles;

constexpr size_t kCycle = 4;

void Render(RenderedCycles& cycles, float value) {
  float* out = cycles.Next();
  EXPECT_EQ(out[0], 0.0f) << "a slot is handed out zeroed";
  std::fill(out, out + kCycle, value);
  cycles.Commit({uint64_t(value), uint64_t(value * 1000)});
}

// The value a take played (all samples alike), or -1 for silence; checks the cycle's times.
float Play(RenderedCycles& cycles) {
  std::vector<float> out(kCycle, -2.0f);
  RenderedCycles::Times times;
  if (!cycles.Take(out.data(), times)) {
    EXPECT_EQ(out, std::vector<float>(kCycle, 0.0f));
    return -1.0f;
  }
  EXPECT_EQ(out, std::vector<float>(kCycle, out[0]));
  EXPECT_EQ(times.rendered_ns, uint64_t(out[0]));
  EXPECT_EQ(times.captured_ns, uint64_t(out[0] * 1000));
  return out[0];
}

TEST(RenderedCycles, PlaysSilenceUntilPrimedAndAfterRunningDryThenInOrder) {
  RenderedCycles cycles(kCycle);
  EXPECT_EQ(Play(cycles), -1.0f);
  Render(cycles, 1);
  EXPECT_EQ(Play(cycles), -1.0f) << "one cycle is not yet primed";
  Render(cycles, 2);
  EXPECT_EQ(Play(cycles), 1.0f);
  Render(cycles, 3);
  EXPECT_EQ(Play(cycles), 2.0f);
  EXPECT_EQ(Play(cycles), 3.0f);
  EXPECT_EQ(cycles.Starved(), 0u);
  // Dry: silence, and again until two cycles wait.
  EXPECT_EQ(Play(cycles), -1.0f);
  Render(cycles, 4);
  EXPECT_EQ(Play(cycles), -1.0f);
  Render(cycles, 5);
  EXPECT_EQ(Play(cycles), 4.0f);
  EXPECT_EQ(Play(cycles), 5.0f);
  EXPECT_EQ(cycles.Starved(), 2u);
  EXPECT_EQ(cycles.Dropped(), 0u);
}

TEST(RenderedCycles, ABacklogIsCutToThePrimedLevelAndAFullRingDropsTheNewCycle) {
  RenderedCycles cycles(kCycle);
  for (int v = 1; v <= 7; ++v) Render(cycles, float(v));
  // Seven wait, more than the most kept: the oldest go, two are left.
  EXPECT_EQ(Play(cycles), 6.0f);
  EXPECT_EQ(cycles.Dropped(), 5u);
  EXPECT_EQ(Play(cycles), 7.0f);

  for (int v = 10; v < 20; ++v) Render(cycles, float(v));
  EXPECT_EQ(cycles.Dropped(), 7u) << "eight slots: the ninth and tenth cycles found none";
  EXPECT_EQ(Play(cycles), 16.0f);
  EXPECT_EQ(Play(cycles), 17.0f);
  EXPECT_EQ(Play(cycles), -1.0f);
}

TEST(RenderedCycles, ABacklogThatStandsForASecondIsCutToThePrimedLevel) {
  RenderedCycles cycles(kCycle);
  float next = 1;
  for (int i = 0; i < 3; ++i) Render(cycles, next++);
  // A cycle rendered for each taken: four wait at every take.
  float last = 0;
  for (size_t take = 1; take <= RenderedCycles::kTakesASecond; ++take) {
    Render(cycles, next++);
    const float played = Play(cycles);
    EXPECT_EQ(played, take < RenderedCycles::kTakesASecond ? last + 1 : last + 3) << take;
    last = played;
  }
  EXPECT_EQ(cycles.Dropped(), 2u);
  Render(cycles, next++);
  EXPECT_EQ(Play(cycles), last + 1);
  EXPECT_EQ(Play(cycles), last + 2);
  EXPECT_EQ(Play(cycles), -1.0f) << "two were left";
}

// One thread renders, another plays, as the streams do: every cycle played is whole and in order.
TEST(RenderedCycles, AProducerAndAConsumerOnTwoThreadsSeeWholeCyclesInOrder) {
  RenderedCycles cycles(kCycle);
  constexpr int kCycles = 20000;
  std::thread producer([&] {
    for (int v = 1; v <= kCycles; ++v) {
      Render(cycles, float(v));
      if (v % 4 == 0) std::this_thread::yield();
    }
  });
  float last = 0;
  int played = 0;
  while (last < float(kCycles) && played < 10 * kCycles) {
    const float value = Play(cycles);
    if (value > 0) {
      EXPECT_GT(value, last);
      last = value;
    }
    ++played;
  }
  producer.join();
  EXPECT_GT(last, 0.0f);
}

}  // namespace
