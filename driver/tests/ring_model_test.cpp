// The loopback ring against a frame-by-frame model of its rules, over cycles of every shape:
// long ones, ones that wrap the ring or lap it within one call, fractional and unusable times,
// every kind of gain, and samples that are not finite, denormal or negative zero. The ring works
// through blocks of slots with vector code; the model takes one frame at a time.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "DriverFixture.h"

namespace {

constexpr UInt32 kWriter = 1;
constexpr UInt32 kReader = 2;
constexpr std::uint64_t kSlots = 65536;

bool IsFinite(Float32 x) {
  return std::isfinite(x);
}

// Each channel x × volume when x and the product are finite; volume exactly 1 keeps the bits.
Float32 Shaped(Float32 x, Float32 volume) {
  if (volume == 1.0f) return IsFinite(x) ? x : 0.0f;
  const Float32 product = x * volume;
  return IsFinite(x) && IsFinite(product) ? product : 0.0f;
}

bool Usable(Float64 t) {
  return std::isfinite(t) && t >= 0.0 && t < 4503599627370496.0;
}

struct RingModel {
  std::vector<std::uint64_t> tags = std::vector<std::uint64_t>(kSlots, 0);
  std::vector<Float32> frames = std::vector<Float32>(2 * kSlots, 0.0f);

  void Write(Float64 base, const std::vector<Float32>& in, bool muted, Float32 volume) {
    for (std::size_t n = 0; n < in.size() / 2; ++n) {
      const Float64 t = base + static_cast<Float64>(n);
      if (!Usable(t)) continue;
      const auto s = static_cast<std::uint64_t>(std::llround(t));
      const std::size_t k = s % kSlots;
      frames[2 * k] = muted ? 0.0f : Shaped(in[2 * n], volume);
      frames[2 * k + 1] = muted ? 0.0f : Shaped(in[2 * n + 1], volume);
      tags[k] = s + 1;
    }
  }

  std::vector<Float32> Read(Float64 base, UInt32 count, Float32 volume) const {
    std::vector<Float32> out(2 * count, 0.0f);
    for (UInt32 n = 0; n < count; ++n) {
      const Float64 t = base + static_cast<Float64>(n);
      if (!Usable(t)) continue;
      const auto s = static_cast<std::uint64_t>(std::llround(t));
      const std::size_t k = s % kSlots;
      if (tags[k] != s + 1) continue;
      out[2 * n] = Shaped(frames[2 * k], volume);
      out[2 * n + 1] = Shaped(frames[2 * k + 1], volume);
    }
    return out;
  }
};

// Samples that exercise every rule, at random places in a long buffer.
std::vector<Float32> Samples(std::mt19937& random, UInt32 count) {
  const Float32 specials[] = {std::numeric_limits<Float32>::quiet_NaN(),
                              std::numeric_limits<Float32>::infinity(),
                              -std::numeric_limits<Float32>::infinity(),
                              std::numeric_limits<Float32>::denorm_min(),
                              -0.0f,
                              std::numeric_limits<Float32>::max(),
                              0.0f};
  std::uniform_real_distribution<Float32> level(-1.0f, 1.0f);
  std::uniform_int_distribution<int> pick(0, 40);
  std::vector<Float32> out(2 * count);
  for (Float32& x : out) {
    const int p = pick(random);
    x = p < 7 ? specials[p] : level(random);
  }
  return out;
}

bool SameBits(const std::vector<Float32>& a, const std::vector<Float32>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Float32)) == 0;
}

class RingModelTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    AddClient(kWriter, 200, "app.kestrune.host");
    AddClient(kReader, 300, "com.example.recorder");
    ASSERT_EQ(Table().StartIO(driver_, 2, kWriter), 0);
  }

  void SetOutputGain(bool muted, Float32 volume) {
    ASSERT_EQ(Set(7, kAudioLevelControlPropertyScalarValue, volume), 0);
    ASSERT_EQ(Set(8, kAudioBooleanControlPropertyValue, UInt32{muted}), 0);
  }
  void SetInputVolume(Float32 volume) {
    ASSERT_EQ(Set(5, kAudioLevelControlPropertyScalarValue, volume), 0);
  }

  RingModel model_;
};

TEST_F(RingModelTest, CyclesOfEveryShapeMatchTheFrameByFrameRules) {
  struct Cycle {
    Float64 base;
    UInt32 frames;
  };
  const Cycle cycles[] = {
      {0, 512},                     // the usual cycle
      {512, 1},                     // a single frame
      {1023, 7},                    // odd start, shorter than a vector
      {65536 - 700, 1500},          // wraps the ring's end, spans several blocks
      {3 * 65536 + 5, 70000},       // laps the ring within one call: the later frames win
      {1000.4, 300},                // fractional base: rounded frame by frame
      {-20, 64},                    // starts before zero
      {4503599627370496.0 - 3, 8},  // runs past the last usable time
      {7777, 4096},                 // a long cycle in the middle of the ring
  };
  const Float32 gains[] = {1.0f, 0.5f, 0.0f, 0.3f};
  std::mt19937 random(11);
  int round = 0;
  for (const Cycle& cycle : cycles) {
    const bool muted = round % 5 == 4;
    const Float32 volume = gains[round % 4];
    SCOPED_TRACE(testing::Message() << "base " << cycle.base << ", " << cycle.frames
                                    << " frames, muted " << muted << ", volume " << volume);
    ++round;
    SetOutputGain(muted, volume);
    const auto in = Samples(random, cycle.frames);
    Write(kWriter, cycle.base, in);
    model_.Write(cycle.base, in, muted, volume);

    // Read the same span, one offset into it, and one reaching past it, at two input volumes.
    for (const Float32 inputVolume : {1.0f, 0.75f}) {
      SetInputVolume(inputVolume);
      const Cycle reads[] = {
          cycle, {cycle.base + 3, cycle.frames}, {cycle.base - 100, cycle.frames + 200}};
      for (const Cycle& read : reads) {
        EXPECT_TRUE(SameBits(Read(kReader, read.base, read.frames),
                             model_.Read(read.base, read.frames, inputVolume)))
            << "read at " << read.base << ", " << read.frames << " frames, input volume "
            << inputVolume;
      }
    }
  }
}

}  // namespace
