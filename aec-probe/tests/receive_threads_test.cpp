// The IO path: Receive's measurement, mixdown and checks, and the ring between the IO thread and
// the stream loop.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "receive.h"

namespace kestrune::probe {
namespace {

// An input buffer list of separate buffers, each given as (channels, interleaved samples).
class Input {
 public:
  // AudioBufferList is declared with a single buffer, so a longer list needs raw storage of its
  // own. At least one buffer's room is kept even for an empty list, which makes the storage as
  // large as the declared struct.
  explicit Input(std::vector<std::pair<UInt32, std::vector<float>>> buffers)
      : data_(std::move(buffers)),
        storage_(offsetof(AudioBufferList, mBuffers) +
                 std::max<size_t>(data_.size(), 1) * sizeof(AudioBuffer)) {
    list()->mNumberBuffers = static_cast<UInt32>(data_.size());
    for (size_t b = 0; b < data_.size(); ++b) {
      AudioBuffer& buffer = list()->mBuffers[b];
      buffer.mNumberChannels = data_[b].first;
      buffer.mDataByteSize = static_cast<UInt32>(data_[b].second.size() * sizeof(float));
      // An empty sample vector becomes a null pointer with a byte size of zero, which the "null
      // data" case relies on.
      buffer.mData = data_[b].second.empty() ? nullptr : data_[b].second.data();
    }
  }
  AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(storage_.data()); }

 private:
  // Must stay declared before storage_, whose size is computed from it during initialisation. The
  // buffers point into these vectors, so they may not be changed while the list is in use.
  std::vector<std::pair<UInt32, std::vector<float>>> data_;
  std::vector<unsigned char> storage_;
};

struct Ring {
  std::unique_ptr<ReceiveState> state = std::make_unique<ReceiveState>();
  explicit Ring(uint32_t channels = 2) { state->format_channels = channels; }
  void Call(AudioBufferList* list) {
    Receive(1, nullptr, list, nullptr, nullptr, nullptr, state.get());
  }
  uint32_t status() const { return state->capture_status.load(); }
  // The indices run on and are not reduced to slot numbers, so a full ring (16 - 0) differs from
  // an empty one (0 - 0). Unsigned subtraction keeps the difference right when an index wraps
  // around.
  uint32_t filled() const { return state->write_index.load() - state->read_index.load(); }
  const ReceiveSlot& Slot(uint32_t i) const { return state->slots[i % kSlotCount]; }
};

// Takes its length from the left channel; the right one must be at least as long.
std::vector<float> Interleave(const std::vector<float>& left, const std::vector<float>& right) {
  std::vector<float> out;
  for (size_t i = 0; i < left.size(); ++i) {
    out.push_back(left[i]);
    out.push_back(right[i]);
  }
  return out;
}

TEST(Receive, StereoIsAveragedAndScaledWithTheRoundingOfTheWire) {
  Ring ring;
  Input input({{2, Interleave({0.5f, 1.0f, -1.0f, 0.25f, 1.0f / 65536, 0.0f},
                              {0.0f, 1.0f, -1.0f, -0.75f, 1.0f / 65536, -1.0f / 65536})}});
  ring.Call(input.list());
  ASSERT_EQ(ring.status(), 0u);
  ASSERT_EQ(ring.filled(), 1u);
  const ReceiveSlot& slot = ring.Slot(0);
  ASSERT_EQ(slot.frames, 6u);
  // (0.5+0)/2 → 8192; full scale both ways; (0.25-0.75)/2 → -8192; 1/65536 → 0.5 → 1 (away from
  // zero); -1/131072 → -0.25 → 0.
  EXPECT_EQ(std::vector<int16_t>(slot.samples, slot.samples + 6),
            (std::vector<int16_t>{8192, 32767, -32768, -8192, 1, 0}));
  EXPECT_EQ(ToPcm16(0.5f), 16384);
  // The scaled value is -0.5, so halves go away from zero on the negative side too. The 2.0 below
  // scales to 65536 and is held at the largest 16-bit value.
  EXPECT_EQ(ToPcm16(-1.0f / 65536), -1);
  EXPECT_EQ(ToPcm16(2.0f), 32767);
}

TEST(Receive, AnyLengthOfStereoMatchesTheFrameByFrameDefinition) {
  // Lengths at and beside multiples of 4 and 8, so that both whole groups and left-over frames are
  // covered if samples are handled several at a time.
  for (uint32_t frames : {1u, 3u, 4u, 5u, 7u, 8u, 9u, 12u, 17u, 511u, 512u}) {
    std::vector<float> samples(2 * frames);
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = std::sin(0.37f * static_cast<float>(i)) * (i % 3 == 0 ? 1.0f : 0.7f);
    Ring ring;
    Input input({{2, samples}});
    ring.Call(input.list());
    ASSERT_EQ(ring.filled(), 1u);
    double left = 0, right = 0;
    for (uint32_t f = 0; f < frames; ++f) {
      const float l = samples[2 * f], r = samples[2 * f + 1];
      EXPECT_EQ(ring.Slot(0).samples[f], ToPcm16((l + r) / 2.0f)) << frames << " " << f;
      // A level is the mean of the squares, not its root. The product is taken in float and then
      // widened; summing in another order may change the last digits, hence the small tolerance
      // below, while the samples must match exactly.
      left += static_cast<double>(l * l);
      right += static_cast<double>(r * r);
    }
    EXPECT_NEAR(ring.state->levels[0].load(), left / frames, 1e-12) << frames;
    EXPECT_NEAR(ring.state->levels[1].load(), right / frames, 1e-12) << frames;
  }
}

TEST(Receive, SeparateBuffersAreMixedAndLevelsMeasuredPerChannel) {
  Ring ring;
  Input input({{1, {0.5f, 0.5f}}, {1, {-0.5f, 0.5f}}, {1, {1.0f, 1.0f}}});
  ring.Call(input.list());
  ASSERT_EQ(ring.status(), 0u);
  // The ring was set up for two channels, so only the first two buffers are mixed: (0.5 - 0.5) / 2
  // = 0, then (0.5 + 0.5) / 2 = 0.5, which is 16384. Had the third buffer counted, the first
  // sample would be 10923.
  EXPECT_EQ(ring.Slot(0).samples[0], 0);
  EXPECT_EQ(ring.Slot(0).samples[1], 16384);
  // Levels cover every channel of every buffer, not only the mixed ones.
  EXPECT_EQ(ring.state->buffer_count.load(), 3u);
  ASSERT_EQ(ring.state->level_count.load(), 3u);
  EXPECT_DOUBLE_EQ(ring.state->levels[0].load(), 0.25);
  EXPECT_DOUBLE_EQ(ring.state->levels[2].load(), 1.0);
}

TEST(Receive, MalformedCallbacksSetTheirStatusAndPublishNothing) {
  // Two interleaved channels, so these are 8192 frames, the most one callback may bring, and one
  // frame more.
  const std::vector<float> full(2 * 8192, 0.1f), over(2 * 8193, 0.1f);
  struct Case {
    const char* what;
    std::vector<std::pair<UInt32, std::vector<float>>> buffers;
    uint32_t status;
    uint32_t published;
  };
  // Input that holds no whole frame is not an error: the last three cases keep the status at
  // kCaptureOk and just publish nothing.
  std::vector<Case> cases = {
      {"8192 frames", {{2, full}}, kCaptureOk, 1},
      {"8193 frames", {{2, over}}, kBufferFormat, 0},
      {"uneven separate buffers", {{1, {0.1f, 0.2f, 0.3f}}, {1, {0.1f, 0.2f}}}, kBufferFormat, 0},
      {"NaN", {{2, {0.1f, std::nanf(""), 0.1f, 0.1f}}}, kInvalidSample, 0},
      {"infinity", {{2, {std::numeric_limits<float>::infinity(), 0.0f}}}, kInvalidSample, 0},
      {"NaN in a long buffer",
       {{2,
         [] {
           std::vector<float> v(2 * 64, 0.1f);
           // The right sample of frame 37, well away from both ends, so a check of only the first
           // or last samples would miss it.
           v[2 * 37 + 1] = std::nanf("");
           return v;
         }()}},
       kInvalidSample,
       0},
      {"a sum beyond the float range",
       {{2,
         [] {
           std::vector<float> v(2 * 64, 0.1f);
           // Both samples are finite, but their float sum is minus infinity, so looking at the
           // inputs one by one would not be enough.
           v[2 * 5] = v[2 * 5 + 1] = -std::numeric_limits<float>::max();
           return v;
         }()}},
       kInvalidSample,
       0},
      {"no buffers", {}, kCaptureOk, 0},
      {"null data", {{2, {}}}, kCaptureOk, 0},
      {"less than a frame", {{2, {0.5f}}}, kCaptureOk, 0},
  };
  for (Case& c : cases) {
    // A new ring for each case keeps a status or slot of one case from showing up in the next.
    Ring ring;
    Input input(c.buffers);
    ring.Call(input.list());
    EXPECT_EQ(ring.status(), c.status) << c.what;
    EXPECT_EQ(ring.filled(), c.published) << c.what;
  }
  Ring ring;
  // A null list is an error with its own status, unlike a list with no buffers.
  ring.Call(nullptr);
  EXPECT_EQ(ring.status(), kMissingInput);
  EXPECT_STREQ(CaptureStage(kMissingInput), "missing-input");
}

TEST(Receive, SixteenTakenSlotsOverrunOnTheNextCallback) {
  Ring ring(1);
  Input input({{1, std::vector<float>(480, 0.25f)}});
  for (int i = 0; i < 16; ++i) ring.Call(input.list());
  EXPECT_EQ(ring.status(), 0u);
  EXPECT_EQ(ring.filled(), 16u);
  // Nothing has been taken, so the seventeenth callback finds no free slot. The write index must
  // stay where it is, or it would run over a slot still waiting to be read.
  ring.Call(input.list());
  EXPECT_EQ(ring.status(), kCaptureOverrun);
  EXPECT_EQ(ring.filled(), 16u);
}

TEST(Receive, ShortCyclesAreGatheredIntoOneSlotInOrder) {
  Ring ring(1);
  // Callbacks are gathered until a slot has this many frames. Left at its default, as in the tests
  // above, each callback fills a slot of its own.
  ring.state->slot_frames = 480;
  // Cycles of 32 frames, each its own value: 15 of them make the first slot.
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(ring.filled(), 0u) << i;
    // The value comes back as the integer i + 1, so each stored frame names the cycle it came
    // from: frame 479 belongs to cycle 14 and reads 15.
    Input input({{1, std::vector<float>(32, static_cast<float>(i + 1) / 32768.0f)}});
    ring.Call(input.list());
  }
  ASSERT_EQ(ring.filled(), 1u);
  ASSERT_EQ(ring.Slot(0).frames, 480u);
  for (uint32_t f = 0; f < 480; ++f)
    ASSERT_EQ(ring.Slot(0).samples[f], static_cast<int>(f / 32 + 1)) << f;
  // A cycle that does not fit behind what is gathered sends that out first and starts a slot.
  Input short_cycle({{1, std::vector<float>(100, 0.25f)}});
  ring.Call(short_cycle.list());
  EXPECT_EQ(ring.filled(), 1u);
  Input long_cycle({{1, std::vector<float>(8192, -0.25f)}});
  // 100 gathered frames and 8192 new ones exceed a slot's 8192, so the 100 go out as slot 1 and
  // the new cycle fills slot 2. One call thus raises the count from 1 to 3.
  ring.Call(long_cycle.list());
  ASSERT_EQ(ring.filled(), 3u);
  EXPECT_EQ(ring.Slot(1).frames, 100u);
  EXPECT_EQ(ring.Slot(1).samples[99], 8192);
  EXPECT_EQ(ring.Slot(2).frames, 8192u);
  EXPECT_EQ(ring.Slot(2).samples[0], -8192);
  EXPECT_EQ(ring.status(), 0u);
}

TEST(Receive, AGatheringSlotThatMustGoOutIntoAFullRingOverruns) {
  Ring ring(1);
  ring.state->slot_frames = 480;
  Input slot({{1, std::vector<float>(480, 0.25f)}});
  for (int i = 0; i < 15; ++i) ring.Call(slot.list());
  Input short_cycle({{1, std::vector<float>(100, 0.25f)}});
  ring.Call(short_cycle.list());  // gathered into the 16th slot
  EXPECT_EQ(ring.filled(), 15u);
  Input long_cycle({{1, std::vector<float>(8192, 0.25f)}});
  ring.Call(long_cycle.list());  // the 16th goes out; no slot is left for this one
  // What was already gathered is still delivered; only the cycle that found no slot is lost.
  EXPECT_EQ(ring.filled(), 16u);
  EXPECT_EQ(ring.status(), kCaptureOverrun);
}

// An IO thread fills slots while this thread takes them, as the stream loop does.
TEST(ReceiveThreads, SlotsCrossTheRingWholeAndInOrder) {
  Ring ring(1);
  constexpr int kCallbacks = 3000;
  std::thread producer([&] {
    std::vector<float> samples(256);
    Input* input = nullptr;
    for (int i = 0; i < kCallbacks; ++i) {
      // Each callback carries its own number in every sample; wait while the ring is full.
      while (ring.filled() >= kSlotCount) std::this_thread::yield();
      float value = static_cast<float>(i % 1000) / 32768.0f;
      // Receive has returned, so the previous input can go: a slot holds converted 16-bit samples,
      // not pointers into these buffers.
      delete input;
      input = new Input({{1, std::vector<float>(256, value)}});
      ring.Call(input->list());
    }
    delete input;
  });
  int next = 0;
  while (next < kCallbacks) {
    // Relaxed is enough here because this thread is the only one that writes read_index.
    const uint32_t read = ring.state->read_index.load(std::memory_order_relaxed);
    // The acquire load comes before the slot is touched, so that what the producer wrote before
    // publishing the index is visible here.
    if (read == ring.state->write_index.load(std::memory_order_acquire)) {
      std::this_thread::yield();
      // The level values are read while the IO thread writes them.
      (void)ring.state->levels[0].load(std::memory_order_relaxed);
      continue;
    }
    const ReceiveSlot& slot = ring.Slot(read);
    ASSERT_EQ(slot.frames, 256u);
    ASSERT_EQ(slot.samples[0], next % 1000);
    ASSERT_EQ(slot.samples[255], next % 1000);
    // Hands the slot back, so it must come after the last read from it. Stored earlier, the
    // producer could overwrite the samples while they are being checked.
    ring.state->read_index.store(read + 1, std::memory_order_release);
    ++next;
  }
  producer.join();
  EXPECT_EQ(ring.status(), 0u);
}

}  // namespace
}  // namespace kestrune::probe
