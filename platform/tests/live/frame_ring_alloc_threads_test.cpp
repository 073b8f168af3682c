// The live machine's sample handoffs: a FrameRing between two threads keeps every frame in order
// and times each pop from the pushes' stamps without allocating on either side; what a full ring
// drops and what a trim drops; and the tap mixer's fixed-size queue.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "counting_allocator.h"
#include "live/frame_ring.h"
#include "sample_fifo.h"

namespace {

using kestrune::platform::live::FrameRing;
using kestrune::platform::live::SampleFifo;
using kestrune::testing::ThreadAllocations;

constexpr uint32_t kRate = 1000;  // a frame a millisecond: stamps in whole nanoseconds
constexpr uint64_t kNsPerFrame = 1000000;
constexpr uint64_t kStart = 5'000'000'000;  // the first frame's stamp

// Frame `f` of two channels: f and -f.
float Sample(uint64_t f, uint32_t ch) {
  return ch == 0 ? float(f) : -float(f);
}

// Pushes of uneven sizes, each stamped, against pops of other uneven sizes: the consumer sees
// every frame once, in order, each pop timed as its first frame was stamped. Neither thread
// allocates once both run.
TEST(FrameRingThreads, EveryFrameArrivesInOrderTimedByItsPushWithNoAllocation) {
  constexpr uint64_t kFrames = 200000;
  FrameRing ring(64, 2, kRate, 16);
  std::atomic<long> producer_allocations{-1};
  std::thread producer([&] {
    std::vector<float> chunk(2 * 37);
    const long before = ThreadAllocations();
    for (uint64_t f = 0, size = 1; f < kFrames; size = size % 37 + 1) {
      const uint64_t n = std::min(size, kFrames - f);
      for (uint64_t i = 0; i < n; ++i)
        for (uint32_t ch = 0; ch < 2; ++ch) chunk[2 * i + ch] = Sample(f + i, ch);
      // What did not fit goes again, stamped from where it starts.
      for (uint64_t done = 0; done < n;)
        done += ring.Push(chunk.data() + 2 * done, n - done, kStart + (f + done) * kNsPerFrame);
      f += n;
    }
    producer_allocations.store(ThreadAllocations() - before);
  });
  std::vector<float> out(2 * 53);
  uint64_t next = 0;
  uint64_t wrong = 0;
  const long before = ThreadAllocations();
  for (uint64_t size = 1; next < kFrames; size = size % 53 + 1) {
    uint64_t first_ns = 0;
    const size_t got = ring.Pop(out.data(), size, &first_ns);
    if (got > 0 && first_ns != kStart + next * kNsPerFrame) ++wrong;
    for (size_t i = 0; i < got; ++i, ++next)
      for (uint32_t ch = 0; ch < 2; ++ch) wrong += out[2 * i + ch] != Sample(next, ch);
  }
  const long consumer_allocations = ThreadAllocations() - before;
  producer.join();
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(ring.Waiting(), 0u);
  EXPECT_EQ(consumer_allocations, 0);
  EXPECT_EQ(producer_allocations.load(), 0);
}

TEST(FrameRing, AFullRingDropsTheNewestATrimTheOldestAndStampsFollowThePushes) {
  std::vector<float> in(10);
  for (size_t i = 0; i < in.size(); ++i) in[i] = float(i);
  std::vector<float> out(10, -1.0f);
  uint64_t ns = 0;

  // Room for 8: the last two frames of a push of 10 are dropped.
  FrameRing ring(8, 1, kRate, 2);
  EXPECT_EQ(ring.Push(in.data(), 10, kStart), 8u);
  EXPECT_EQ(ring.Pop(out.data(), 10, &ns), 8u);
  EXPECT_EQ(out[7], 7.0f);
  EXPECT_EQ(ns, kStart);

  // A trim keeps the newest: of 6 frames pushed, 4 and 5 are left, timed from the push.
  ring.Push(in.data(), 6, kStart);
  ring.Trim(2);
  EXPECT_EQ(ring.Pop(out.data(), 10, &ns), 2u);
  EXPECT_EQ(out[0], 4.0f);
  EXPECT_EQ(ns, kStart + 4 * kNsPerFrame);

  // A push after a gap carries its own time; a push finding no stamp slot free (two are taken)
  // is timed from the one before it; an unstamped push likewise.
  ring.Push(in.data(), 1, kStart + 100 * kNsPerFrame);
  ring.Push(in.data(), 1, kStart + 200 * kNsPerFrame);
  ring.Push(in.data(), 1, kStart + 900 * kNsPerFrame);  // no slot: not kept
  ring.Push(in.data(), 1);
  uint64_t times[4] = {};
  for (uint64_t& t : times) EXPECT_EQ(ring.Pop(out.data(), 1, &t), 1u);
  EXPECT_EQ(times[0], kStart + 100 * kNsPerFrame);
  EXPECT_EQ(times[1], kStart + 200 * kNsPerFrame);
  EXPECT_EQ(times[2], kStart + 201 * kNsPerFrame);
  EXPECT_EQ(times[3], kStart + 202 * kNsPerFrame);

  // Empty: nothing popped, and Clear leaves no stamp behind.
  EXPECT_EQ(ring.Pop(out.data(), 1, &ns), 0u);
  ring.Push(in.data(), 1, kStart);
  ring.Clear();
  ring.Push(in.data(), 1);
  EXPECT_EQ(ring.Pop(out.data(), 1, &ns), 1u);
  EXPECT_EQ(ns, 0u) << "no stamp: unknown";
}

TEST(SampleFifo, KeepsTheNewestWhenFullWrapsAroundAndTakesHolesAsZeros) {
  SampleFifo fifo(4);
  const float a[] = {1, 2, 3};
  fifo.Append(a, 3);
  fifo.Forget(2);
  fifo.Append(nullptr, 2);  // a hole, across the end of the storage
  fifo.Append(a, 2);        // one too many: the oldest (3) goes
  ASSERT_EQ(fifo.size(), 4u);
  EXPECT_EQ(std::vector<float>({fifo[0], fifo[1], fifo[2], fifo[3]}),
            std::vector<float>({0, 0, 1, 2}));
  const float many[] = {5, 6, 7, 8, 9, 10};
  fifo.Append(many, 6);  // more than it holds: only the newest four
  EXPECT_EQ(std::vector<float>({fifo[0], fifo[1], fifo[2], fifo[3]}),
            std::vector<float>({7, 8, 9, 10}));
  fifo.Forget(10);
  EXPECT_EQ(fifo.size(), 0u);
}

}  // namespace
