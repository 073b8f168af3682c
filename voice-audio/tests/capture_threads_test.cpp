// The capture ring between a producer thread (a tap) and the consumer (the stream loop).
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "Capture.h"

namespace {

namespace kp = kestrune::platform;

// Fills the buffer with a count that runs on from call to call through `next`, so a lost, repeated
// or swapped sample shows up as a wrong value. Floats hold whole numbers exactly up to 2^24, well
// above the 1,920,000 reached here.
std::shared_ptr<kp::PcmBuffer> Numbered(const std::shared_ptr<const kp::AudioFormat>& format,
                                        uint32_t frames, float& next) {
  auto buffer = kp::PcmBuffer::Create(format, frames);
  buffer->SetFrameLength(frames);
  for (uint32_t i = 0; i < frames; ++i) buffer->FloatChannelData()[0][i] = next++;
  return buffer;
}

TEST(Capture, BlocksArriveWholeAndInOrderAcrossThreads) {
  auto format = kp::AudioFormat::Create(kp::CommonFormat::kFloat32, 48000, 1, false);
  auto ring = std::make_shared<Capture>();
  constexpr int kBuffers = 4000;  // 1.92 M samples: the ring wraps twenty times
  std::thread producer([&] {
    float next = 0;
    for (int i = 0; i < kBuffers; ++i) {
      // Push drops a block that finds no room, so the producer waits first. No other thread adds
      // samples, so room once seen cannot shrink before the push.
      auto buffer = Numbered(format, 480, next);
      while (ring->Available() + 480 > Capture::kCapacity) std::this_thread::yield();
      ring->Push(*buffer);
    }
  });
  std::vector<float> block(480);
  float expected = 0;
  bool in_order = true;
  for (int taken = 0; taken < kBuffers;) {
    if (ring->Available() < 480) {
      std::this_thread::yield();
      continue;
    }
    ring->Take(block.data(), 480);
    // After the first mismatch && skips the comparison, so `expected` stops advancing and the
    // result stays false.
    for (float v : block) in_order = in_order && v == expected++;
    ++taken;
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_FALSE(ring->overrun());
}

TEST(Capture, ABufferThatDoesNotFitIsDroppedAndMarked) {
  auto format = kp::AudioFormat::Create(kp::CommonFormat::kFloat32, 48000, 1, false);
  Capture ring;
  float next = 0;
  for (int i = 0; i < 200; ++i) ring.Push(*Numbered(format, 480, next));  // exactly 2 s
  EXPECT_FALSE(ring.overrun());
  EXPECT_EQ(ring.Available(), Capture::kCapacity);
  // The ring holds 200 * 480 = 96000 samples by now, so a single extra one must be refused.
  ring.Push(*Numbered(format, 1, next));
  EXPECT_TRUE(ring.overrun());
  EXPECT_EQ(ring.Available(), Capture::kCapacity);
  std::vector<float> first(480);
  ring.Take(first.data(), 480);
  EXPECT_EQ(first[0], 0.0f);  // nothing was overwritten
  EXPECT_EQ(first[479], 479.0f);
}

}  // namespace
