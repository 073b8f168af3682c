// The microphone's queue between the record thread and the render: order, silence, alignment
// after late deliveries, a cut backlog, and reading out at another rate.
#include "kestrune_pulse/microphone_queue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

namespace {

using kestrune::platform::live::MicrophoneQueue;

std::vector<float> Ramp(size_t from, size_t count) {
  std::vector<float> samples(count);
  std::iota(samples.begin(), samples.end(), float(from));
  return samples;
}

std::vector<float> Pop(MicrophoneQueue& queue, size_t count, size_t* heard = nullptr,
                       double rate = 48000) {
  std::vector<float> out(count, -1.0f);
  size_t got = queue.Pop(count, rate, out.data());
  if (heard) *heard = got;
  return out;
}

TEST(MicrophoneQueue, HandsOutWhatWasRecordedInOrderAndSilenceBeforeIt) {
  MicrophoneQueue queue(48000);
  size_t heard = 1;
  auto first = Ramp(0, 480);
  queue.Push(first.data(), first.size());
  // The read-out waits for a pop's worth and a cycle of slack.
  EXPECT_EQ(Pop(queue, 480, &heard), std::vector<float>(480, 0.0f));
  EXPECT_EQ(heard, 0u);
  auto second = Ramp(480, 480);
  queue.Push(second.data(), second.size());
  EXPECT_EQ(Pop(queue, 480, &heard), Ramp(0, 480));
  EXPECT_EQ(heard, 480u);
  EXPECT_EQ(Pop(queue, 480), Ramp(480, 480));
}

// The engine's queue: pushed a cycle at a time with 1 ms of slack, the read-out starts with only
// that slack queued, not with the rest of the cycle that completed it.
TEST(MicrophoneQueue, StartsWithNoMoreThanItsSlackQueued) {
  MicrophoneQueue queue(48000, 4.0, 0.001);
  auto first = Ramp(0, 480);
  queue.Push(first.data(), first.size());
  size_t heard = 1;
  EXPECT_EQ(Pop(queue, 480, &heard), std::vector<float>(480, 0.0f));
  EXPECT_EQ(heard, 0u);
  for (size_t cycle = 1; cycle < 4; ++cycle) {
    auto samples = Ramp(480 * cycle, 480);
    queue.Push(samples.data(), samples.size());
    EXPECT_EQ(Pop(queue, 480, &heard), Ramp(480 * cycle - 48, 480)) << cycle;
    EXPECT_EQ(heard, 480u);
    EXPECT_EQ(queue.QueuedAtLastPop(), 528u);
  }
}

// Silence stands in for samples that came late; when they come they are skipped, so what follows
// keeps the delay it had.
TEST(MicrophoneQueue, SkipsLateSamplesToKeepTheDelay) {
  MicrophoneQueue queue(48000);
  auto first = Ramp(0, 960);
  queue.Push(first.data(), first.size());
  EXPECT_EQ(Pop(queue, 480), Ramp(0, 480));
  size_t heard = 0;
  auto out = Pop(queue, 960, &heard);
  EXPECT_EQ(heard, 480u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 480), Ramp(480, 480));
  EXPECT_EQ(std::vector<float>(out.begin() + 480, out.end()), std::vector<float>(480, 0.0f));
  auto late = Ramp(960, 1440);  // 960..1439 stood in for by silence, then 1440.. on time
  queue.Push(late.data(), late.size());
  EXPECT_EQ(Pop(queue, 480), Ramp(1440, 480));

  // A stall longer than the backlog limit owes no more than the limit: after it, recording goes
  // on from the first sample that arrives past that limit.
  for (int i = 0; i < 100; ++i) Pop(queue, 480);  // a second of nothing
  auto resumed = Ramp(10000, 4800 + 960);
  queue.Push(resumed.data(), resumed.size());
  EXPECT_EQ(Pop(queue, 480), Ramp(10000 + 4800, 480));
}

TEST(MicrophoneQueue, CutsALongBacklogToOneCycle) {
  MicrophoneQueue queue(48000);
  auto block = Ramp(0, 96000);  // two seconds at once, as an idle server delivers them
  queue.Push(block.data(), block.size());
  size_t heard = 0;
  EXPECT_EQ(Pop(queue, 480, &heard), Ramp(96000 - 960, 480));
  EXPECT_EQ(heard, 480u);
  EXPECT_EQ(queue.QueuedAtLastPop(), 960u);
  EXPECT_EQ(Pop(queue, 480), Ramp(96000 - 480, 480));
  // A backlog within the limit is left alone for a second, then cut to a cycle of slack while
  // the samples keep their order.
  auto more = Ramp(0, 4000);
  queue.Push(more.data(), more.size());
  EXPECT_EQ(Pop(queue, 480), Ramp(0, 480));
  size_t next = 480;
  int cuts = 0;
  for (int cycle = 0; cycle < 250; ++cycle) {  // at most two seconds of watching
    auto cycle_samples = Ramp(4000 + 480 * size_t(cycle), 480);
    queue.Push(cycle_samples.data(), cycle_samples.size());
    auto out = Pop(queue, 480);
    EXPECT_EQ(out, Ramp(size_t(out[0]), 480)) << cycle;
    EXPECT_GE(out[0], float(next)) << cycle;
    cuts += out[0] != float(next);
    next = size_t(out[479]) + 1;
  }
  EXPECT_EQ(cuts, 1);
  EXPECT_EQ(queue.QueuedAtLastPop(), 960u);
  EXPECT_EQ(next, 4000 + 480 * 250 - 480);  // the newest but one cycle handed out
}

TEST(MicrophoneQueue, DropsWhatDoesNotFitTheRing) {
  MicrophoneQueue queue(1000, 1.0);  // 1024 samples
  auto samples = Ramp(0, 2000);
  queue.Push(samples.data(), samples.size());
  EXPECT_EQ(Pop(queue, 10, nullptr, 1000), Ramp(1024 - 20, 10));  // the backlog cut, newest kept
  EXPECT_EQ(Pop(queue, 10, nullptr, 1000), Ramp(1024 - 10, 10));
  size_t heard = 1;
  Pop(queue, 10, &heard, 1000);
  EXPECT_EQ(heard, 0u);
}

// Read out at another rate: a tone keeps its frequency, and a steady producer neither piles up
// nor runs dry.
TEST(MicrophoneQueue, ReadsOutAtAnotherRateByInterpolation) {
  constexpr double kTwoPi = 6.283185307179586;
  for (auto [recorded, rendered] : {std::pair{44100.0, 48000.0}, std::pair{48000.0, 16000.0}}) {
    SCOPED_TRACE(testing::Message() << recorded << " -> " << rendered);
    MicrophoneQueue queue{static_cast<uint32_t>(recorded)};
    std::vector<float> out;
    size_t pushed = 0;
    size_t heard_all = 0;
    const size_t in = size_t(recorded) / 100;
    const size_t cycle = size_t(rendered) / 100;
    for (int c = 0; c < 200; ++c) {
      std::vector<float> tone(in);
      for (size_t i = 0; i < in; ++i, ++pushed)
        tone[i] = float(0.5 * std::sin(kTwoPi * 1000.0 * double(pushed) / recorded));
      queue.Push(tone.data(), tone.size());
      size_t heard = 0;
      auto part = Pop(queue, cycle, &heard, rendered);
      heard_all += heard;
      out.insert(out.end(), part.begin(), part.end());
      EXPECT_LE(queue.QueuedAtLastPop(), 2 * in + 4);  // a cycle of slack, give or take a sample
    }
    EXPECT_GE(heard_all, out.size() - 2 * cycle);  // the first cycle waits for slack
    // Against the ideal tone at the rendered rate, from the second cycle on (where the read-out
    // started), a recorded sample's lag allowed for.
    double error = 0;
    double lag = 1.0 / recorded;
    for (size_t i = cycle + 1; i < out.size(); ++i) {
      double t = double(i - cycle) / rendered - lag;
      error = std::max(error, std::abs(out[i] - 0.5 * std::sin(kTwoPi * 1000.0 * t)));
    }
    EXPECT_LT(error, 0.02);
  }
}

}  // namespace
