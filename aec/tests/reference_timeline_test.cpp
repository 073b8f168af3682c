// Tests of the timestamped render store: which packets it takes, what it evicts, and how it
// resamples the stored render onto a window.
#include "timeline/reference_timeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace kestrune::aec {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kTenMs = 10'000'000;
// Stored samples stay within -1 to 1 and interpolation cannot leave that range, so this value can
// only mean an element was not written.
constexpr float kSentinel = 42.0f;

std::vector<float> Ramp(int count, float first, float step) {
  std::vector<float> v(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) v[i] = first + step * static_cast<float>(i);
  return v;
}

// Each row starts from an empty timeline and optionally stores one packet before the packet under
// test. That first packet lasts 10 ms at 48 kHz, so the accepted gaps run from 8 to 12 ms and the
// rows probe 1 ns beyond either end. The rows near the largest time check that the gap arithmetic
// holds there as well: the refused one has a gap of 12,000,001 ns.
TEST(ReferenceTimelinePush, AcceptsOnlyPacketsInStep) {
  const float nan = std::nanf("");
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    // Empty braces mean no earlier packet, whereas 0 means one stored at time 0; the row for an
    // equal timestamp depends on that difference.
    std::optional<int64_t> previous;  // a 480-sample packet stored first, at this time
    int64_t timestamp;
    std::vector<float> samples;
    bool stored;
  } cases[] = {
      {"first packet at time 0", {}, 0, std::vector<float>(480, 0.1f), true},
      {"first packet at the largest time", {}, kMax, std::vector<float>(480, 0.1f), true},
      {"negative time", {}, -1, std::vector<float>(480, 0.1f), false},
      {"same time as the newest", 0, 0, std::vector<float>(480, 0.1f), false},
      {"earlier than the newest", kTenMs, 0, std::vector<float>(480, 0.1f), false},
      {"0.8 of the duration", 5, 5 + 8'000'000, std::vector<float>(480, 0.1f), true},
      {"1.2 of the duration", 5, 5 + 12'000'000, std::vector<float>(480, 0.1f), true},
      {"1 ns too early", 5, 5 + 7'999'999, std::vector<float>(480, 0.1f), false},
      {"1 ns too late", 5, 5 + 12'000'001, std::vector<float>(480, 0.1f), false},
      {"after a pause", 0, 1'000'000'000, std::vector<float>(480, 0.1f), false},
      {"in step up to the largest time", kMax - kTenMs, kMax, std::vector<float>(480, 0.1f), true},
      {"out of step near the largest time", kMax - kTenMs - 2'000'001, kMax,
       std::vector<float>(480, 0.1f), false},
      {"4096 samples", {}, 0, std::vector<float>(4096, 0.1f), true},
      {"4097 samples", {}, 0, std::vector<float>(4097, 0.1f), false},
      {"no samples", {}, 0, {}, false},
      {"full scale", {}, 0, {1.0f, -1.0f, 0.0f}, true},
      {"above full scale", {}, 0, {0.0f, 1.5f}, false},
      {"just above full scale", {}, 0, {std::nextafter(1.0f, 2.0f)}, false},
      {"NaN", {}, 0, {0.0f, nan}, false},
      {"infinity", {}, 0, {-inf}, false},
  };
  for (const auto& c : cases) {
    ReferenceTimeline timeline(48000);
    if (c.previous) {
      // The value differs from the 0.1 used by the rows that store a second packet, so the check
      // of the newest packet's contents cannot match this one by mistake.
      const std::vector<float> first(480, 0.2f);
      ASSERT_TRUE(timeline.Push(first.data(), 480, *c.previous)) << c.name;
    }
    const size_t before = timeline.packets().size();
    const bool stored =
        timeline.Push(c.samples.data(), static_cast<int32_t>(c.samples.size()), c.timestamp);
    EXPECT_EQ(stored, c.stored) << c.name;
    // A refusal has to leave the count as it was, whether that was 0 or 1.
    EXPECT_EQ(timeline.packets().size(), before + (c.stored ? 1 : 0)) << c.name;
    if (stored) {
      EXPECT_EQ(timeline.packets().back().samples, c.samples) << c.name;
    }
  }
}

TEST(ReferenceTimelinePush, RefusesANullPacket) {
  ReferenceTimeline timeline(16000);
  EXPECT_FALSE(timeline.Push(nullptr, 160, 0));
  EXPECT_TRUE(timeline.packets().empty());
}

TEST(ReferenceTimelinePush, KeepsTwoSecondsOfRender) {
  ReferenceTimeline timeline(48000);
  const std::vector<float> packet(480, 0.0f);
  // Both ends are included, so this pushes 201 packets, 10 ms apart.
  for (int64_t t = 0; t <= 2'000'000'000; t += kTenMs) {
    ASSERT_TRUE(timeline.Push(packet.data(), 480, t));
  }
  // The oldest packet is exactly 2 s older than the newest and stays.
  EXPECT_EQ(timeline.packets().front().timestamp_ns, 0);
  EXPECT_EQ(timeline.packets().size(), 201u);

  // The packet at time 0 is now 2.01 s older than the newest and is dropped. One in and one out
  // leaves the count at 201.
  ASSERT_TRUE(timeline.Push(packet.data(), 480, 2'010'000'000));
  EXPECT_EQ(timeline.packets().front().timestamp_ns, kTenMs);
  EXPECT_EQ(timeline.packets().back().timestamp_ns, 2'010'000'000);
  EXPECT_EQ(timeline.packets().size(), 201u);
}

TEST(ReferenceTimelinePush, ClearStartsANewRun) {
  ReferenceTimeline timeline(16000);
  const std::vector<float> packet(160, 0.5f);
  ASSERT_TRUE(timeline.Push(packet.data(), 160, 5'000'000'000));
  // An earlier timestamp is refused while a newer packet is stored. After Clear there is nothing
  // to compare with, so the same call succeeds.
  EXPECT_FALSE(timeline.Push(packet.data(), 160, 1'000));
  timeline.Clear();
  EXPECT_TRUE(timeline.packets().empty());
  EXPECT_TRUE(timeline.Push(packet.data(), 160, 1'000));
}

// Two 480-sample packets stamped 0 and 10 ms at 48 kHz: together they cover [0, 20 ms).
class TwoPackets : public ::testing::Test {
 protected:
  // The sample vectors are member initialisers and so are already filled when SetUp pushes them.
  void SetUp() override {
    ASSERT_TRUE(timeline_.Push(first_.data(), 480, 0));
    ASSERT_TRUE(timeline_.Push(second_.data(), 480, kTenMs));
  }

  ReferenceTimeline timeline_{48000};
  std::vector<float> first_ = Ramp(480, -0.9f, 0.001f);
  // The first ramp ends at -0.421 and this one begins at 0.5, so a read that takes the wrong
  // neighbour at the packet boundary misses by far more than the tolerance.
  std::vector<float> second_ = Ramp(480, 0.5f, -0.002f);
  std::vector<float> out_ = std::vector<float>(480, kSentinel);
};

TEST_F(TwoPackets, ReadsEachPacketBack) {
  // Output and stored samples share one spacing here, so every position is a whole number up to
  // rounding. If one lands just below, the lower index with a fraction near 1 still gives the same
  // value.
  ASSERT_TRUE(timeline_.Read(0, kTenMs, out_.data(), 480));
  for (int i = 0; i < 480; ++i) EXPECT_NEAR(out_[i], first_[i], 1e-6f) << i;
  ASSERT_TRUE(timeline_.Read(kTenMs, kTenMs, out_.data(), 480));
  for (int i = 0; i < 480; ++i) EXPECT_NEAR(out_[i], second_[i], 1e-6f) << i;
}

TEST_F(TwoPackets, ResamplesByLinearInterpolation) {
  // 160 samples over 10 ms pick every third stored sample.
  ASSERT_TRUE(timeline_.Read(0, kTenMs, out_.data(), 160));
  for (int i = 0; i < 160; ++i) EXPECT_NEAR(out_[i], first_[3 * i], 1e-6f) << i;

  // Half a sample late: midway between neighbours, across the packet boundary too.
  const int64_t half = kTenMs / 960;  // 10416 ns, 0.49997 of a sample
  const double frac = static_cast<double>(half) / (1e7 / 480);
  ASSERT_TRUE(timeline_.Read(half, kTenMs, out_.data(), 480));
  for (int i = 0; i < 479; ++i) {
    EXPECT_NEAR(out_[i], first_[i] + frac * (first_[i + 1] - first_[i]), 1e-6) << i;
  }
  // Position 479.5 lies past the first packet's last sample, so its right-hand neighbour is the
  // second packet's first sample.
  EXPECT_NEAR(out_[479], first_[479] + frac * (second_[0] - first_[479]), 1e-6);

  // The newest packet's last sample is held rather than extrapolated.
  ASSERT_TRUE(timeline_.Read(kTenMs + half, kTenMs - half, out_.data(), 480));
  EXPECT_NEAR(out_[479], second_[479], 1e-6f);
}

// The stored render ends at 20,000,000 ns, and the first two rows end at 20,000,001. The rows near
// the limits of int64_t must be refused before start and duration are added, since that sum would
// overflow.
TEST_F(TwoPackets, RefusesWindowsNotCoveredAndWritesNothing) {
  const struct {
    const char* name;
    int64_t start;
    int64_t duration;
    int32_t count;
  } cases[] = {
      {"starting 1 ns late", kTenMs + 1, kTenMs, 480},
      {"ending 1 ns past the render", 5'000'000, 15'000'001, 480},
      {"starting at the end", 2 * kTenMs, 1, 1},
      {"starting before the oldest packet", -1, kTenMs, 480},
      {"zero duration", 0, 0, 480},
      {"negative duration", kTenMs, -kTenMs, 480},
      {"longer than 20 ms", 0, 20'000'001, 480},
      {"no samples", 0, kTenMs, 0},
      {"ending past the largest time", kMax - 5, kTenMs, 480},
      {"start at the smallest time", std::numeric_limits<int64_t>::min(), kTenMs, 480},
      {"both at the largest time", kMax, kMax, 480},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(timeline_.Read(c.start, c.duration, out_.data(), c.count)) << c.name;
    // Checked after every row, because the buffer is shared and a partial write would otherwise be
    // blamed on a later case.
    for (float v : out_) ASSERT_EQ(v, kSentinel) << c.name;
  }
  EXPECT_FALSE(timeline_.Read(0, kTenMs, nullptr, 480));
  // The whole stored render, 20 ms, is a valid window.
  EXPECT_TRUE(timeline_.Read(0, 2 * kTenMs, out_.data(), 480));
}

// The read is refused with no packets and again with one, although that packet's nominal 10 ms
// would cover the window: the spacing comes from a pair of timestamps, not from the sample rate.
TEST(ReferenceTimelineRead, NeedsTwoPackets) {
  ReferenceTimeline timeline(16000);
  std::vector<float> out(160, kSentinel);
  EXPECT_FALSE(timeline.Read(0, kTenMs, out.data(), 160));
  const std::vector<float> packet(160, 0.25f);
  ASSERT_TRUE(timeline.Push(packet.data(), 160, 0));
  EXPECT_FALSE(timeline.Read(0, kTenMs, out.data(), 160));
  for (float v : out) ASSERT_EQ(v, kSentinel);
}

TEST(ReferenceTimelineRead, SpreadsEachPacketUpToTheNextOne) {
  // The second packet arrives 10 % late: the first packet's samples stretch over the gap, and
  // the estimated end of the render uses the same spacing.
  ReferenceTimeline timeline(16000);
  const std::vector<float> first = Ramp(160, 0.0f, 0.005f);
  const std::vector<float> second = Ramp(160, 0.8f, 0.0f);
  ASSERT_TRUE(timeline.Push(first.data(), 160, 1'000'000'000));
  // The nominal gap is 10 ms, so 11 ms is late but still under the 12 ms limit.
  ASSERT_TRUE(timeline.Push(second.data(), 160, 1'011'000'000));
  std::vector<float> out(160);
  // The first packet's spacing becomes 11,000,000 / 160 = 68,750 ns instead of 62,500. The output
  // step is the same, so output i falls on stored sample i.
  ASSERT_TRUE(timeline.Read(1'000'000'000, 11'000'000, out.data(), 160));
  for (int i = 0; i < 160; ++i) EXPECT_NEAR(out[i], first[i], 1e-6f) << i;
  // The newest packet takes the same 68,750 ns spacing, which puts the end of the render at
  // 1,022,000,000 ns. This window finishes exactly there, and the next one, 1 ns longer, is
  // refused.
  EXPECT_TRUE(timeline.Read(1'011'000'000, 11'000'000, out.data(), 160));
  EXPECT_FALSE(timeline.Read(1'011'000'000, 11'000'001, out.data(), 160));
}

}  // namespace
}  // namespace kestrune::aec
