// A record stream's ring between libpulse's thread and the stream's IO thread: only what a stamp
// covers is handed over, clipped and with holes as zeros; a full ring drops the newest samples
// until frames are released; a lagging consumer loses no frames to skipped stamps; and a producer
// and consumer on threads of their own hand over every frame in order with its own stamp.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "record_ring.h"

namespace {

using kestrune::platform::live::RecordRing;

std::vector<float> Read(const RecordRing& ring, uint64_t first, size_t frames, size_t channels) {
  std::vector<float> out(frames * channels);
  ring.Read(first, frames, out.data());
  return out;
}

TEST(RecordRing, HandsOverWhatAStampCoversClippedWithHolesAsZeros) {
  RecordRing ring(100, 1);
  RecordRing::Stamp stamp;
  const float samples[] = {0.5f, 2.0f, -3.0f};
  ring.Append(samples, 3);
  ring.Append(nullptr, 2);
  EXPECT_FALSE(ring.TakeStamp(stamp)) << "nothing published yet";
  EXPECT_EQ(ring.Undelivered(), 5u);
  ring.Publish(1000, 7);
  ring.Append(samples, 1);  // after the stamp: not covered
  ASSERT_TRUE(ring.TakeStamp(stamp));
  EXPECT_EQ(stamp.end_frame, 5u);
  EXPECT_EQ(stamp.end_ns, 1000u);
  EXPECT_EQ(stamp.latency_us, 7u);
  EXPECT_EQ(Read(ring, 0, 5, 1), (std::vector<float>{0.5f, 1.0f, -1.0f, 0.0f, 0.0f}));
  EXPECT_FALSE(ring.TakeStamp(stamp)) << "a stamp is taken once";
}

TEST(RecordRing, AFullRingDropsTheNewestUntilFramesAreReleased) {
  RecordRing ring(4, 2);  // four stereo frames
  RecordRing::Stamp stamp;
  const std::vector<float> first = {.1f, .1f, .2f, .2f, .3f, .3f, .4f, .4f, .5f, .5f};
  ring.Append(first.data(), first.size());
  EXPECT_EQ(ring.Undelivered(), 4u);
  ring.Publish(1, 0);
  ASSERT_TRUE(ring.TakeStamp(stamp));
  EXPECT_EQ(stamp.end_frame, 4u) << "the fifth frame did not fit";
  ring.Release(2);
  const std::vector<float> second = {.6f, .6f, .7f, .7f, .8f, .8f};
  ring.Append(second.data(), second.size());  // wraps around; the last frame does not fit
  ring.Publish(2, 0);
  ASSERT_TRUE(ring.TakeStamp(stamp));
  EXPECT_EQ(stamp.end_frame, 6u);
  EXPECT_EQ(Read(ring, 2, 4, 2), (std::vector<float>{.3f, .3f, .4f, .4f, .6f, .6f, .7f, .7f}));
}

TEST(RecordRing, AConsumerThatLagsGetsEveryFrameWithTheNextStamp) {
  RecordRing ring(100, 1);
  RecordRing::Stamp stamp;
  const float sample = 0.25f;
  for (uint64_t i = 1; i <= 40; ++i) {  // more stamps than wait at once
    ring.Append(&sample, 1);
    ring.Publish(i, 0);
  }
  ASSERT_TRUE(ring.TakeStamp(stamp));
  EXPECT_LT(stamp.end_frame, 40u) << "stamps beyond the waiting room are left out";
  EXPECT_EQ(stamp.end_ns, stamp.end_frame);
  ring.Publish(41, 0);
  ASSERT_TRUE(ring.TakeStamp(stamp));
  EXPECT_EQ(stamp.end_frame, 40u);
}

// The producer publishes whenever a cycle waits, timing each stamp by the frames it ends at; the
// consumer checks every frame's value and every stamp against its end. Lock-free handover
// faults (a torn stamp, a frame read before it was written) show here, under TSan at the latest.
TEST(RecordRing, EveryFrameCrossesThreadsInOrderWithItsOwnStamp) {
  constexpr size_t kCycle = 48;
  constexpr size_t kCapacity = 4 * kCycle;
  constexpr uint64_t kFrames = 200000;
  RecordRing ring(kCapacity, 2);
  std::atomic<bool> done{false};  // the consumer has left
  std::thread producer([&] {
    std::vector<float> block;
    for (uint64_t frame = 0; frame < kFrames && !done.load();) {
      const size_t frames = std::min<uint64_t>(1 + frame % 31, kFrames - frame);
      if (kCapacity - ring.Undelivered() < frames) {  // wait for room: nothing may drop here
        std::this_thread::yield();
        continue;
      }
      block.clear();
      for (size_t i = 0; i < frames; ++i) {
        const float value = float((frame + i) % 1000) / 1000.0f;
        block.insert(block.end(), {value, -value});
      }
      ring.Append(block.data(), block.size());
      frame += frames;
      if (ring.Undelivered() >= kCycle) ring.Publish(frame * 10 + 1, frame);
    }
    // As the next arrival would: the end may have come while every stamp slot was waiting.
    while (!done.load()) {
      ring.Publish(kFrames * 10 + 1, kFrames);
      std::this_thread::yield();
    }
  });
  std::vector<float> cycle(kCycle * 2);
  uint64_t delivered = 0;
  bool in_order = true;
  bool stamps_match = true;
  while (delivered + kCycle <= kFrames && in_order && stamps_match) {
    RecordRing::Stamp stamp;
    if (!ring.TakeStamp(stamp)) {
      std::this_thread::yield();
      continue;
    }
    stamps_match = stamp.end_ns == stamp.end_frame * 10 + 1 && stamp.latency_us == stamp.end_frame;
    for (; stamp.end_frame - delivered >= kCycle; delivered += kCycle) {
      ring.Read(delivered, kCycle, cycle.data());
      for (size_t i = 0; i < kCycle; ++i) {
        const float value = float((delivered + i) % 1000) / 1000.0f;
        in_order = in_order && cycle[2 * i] == value && cycle[2 * i + 1] == -value;
      }
      ring.Release(delivered + kCycle);
    }
  }
  done.store(true);
  producer.join();
  EXPECT_TRUE(in_order) << "at frame " << delivered;
  EXPECT_TRUE(stamps_match) << "at frame " << delivered;
  EXPECT_EQ(delivered, kFrames / kCycle * kCycle);
}

}  // namespace
