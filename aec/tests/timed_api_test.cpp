// The timed render path through the library interface: argument checks, codes, and that a timed
// frame is processed exactly as the render read back for its window.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kestrune_aec.h"

namespace {

// Pushes timestamped render packets into a processor and checks how windows of that render are
// read back and used for processing. Times are in nanoseconds, and a window is a start with a
// duration. The codes tell two failures apart: -1 for a bad argument and -2 for a well-formed
// window that the stored render does not cover. Neither may write to the output, which is why
// buffers are filled with a sentinel first. Handle owns the processor in these tests, and
// StoredRender adds 20 ms of known render.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kTenMs = 10'000'000;
// Far outside the -1 to 1 range of the samples used here, so an untouched buffer cannot be
// mistaken for output.
constexpr float kSentinel = 77.0f;
constexpr int kOut = 160;

class Handle {
 public:
  Handle(int rate, int mode) : p_(kestrune_aec_create(rate, mode)) {}
  ~Handle() { kestrune_aec_destroy(p_); }
  KestruneAecProcessor* get() const { return p_; }

 private:
  KestruneAecProcessor* p_;
};

// Stays within half of full scale, so each sample is acceptable to the calls that check the range.
// Different seeds give packets that can be told apart.
std::vector<float> Noise(int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
  std::vector<float> v(static_cast<size_t>(count));
  for (float& x : v) x = uniform(rng);
  return v;
}

TEST(PushRender, StoresOnlyValidPacketsInStep) {
  Handle h(48000, 1);
  const std::vector<float> packet(480, 0.5f);
  std::vector<float> bad = packet;
  // One bad sample in the middle, and below one in the last place, so the whole packet has to be
  // examined before any of it is stored.
  bad[100] = std::nanf("");
  std::vector<float> loud = packet;
  loud[479] = -1.5f;
  // Zeros are valid samples, so this packet can only be refused for its length.
  const std::vector<float> big(4097, 0.0f);
  EXPECT_EQ(kestrune_aec_push_render(nullptr, packet.data(), 480, 0), -1);
  EXPECT_EQ(kestrune_aec_push_render(h.get(), nullptr, 480, 0), -1);
  EXPECT_EQ(kestrune_aec_push_render(h.get(), packet.data(), 0, 0), -1);
  EXPECT_EQ(kestrune_aec_push_render(h.get(), packet.data(), -480, 0), -1);
  EXPECT_EQ(kestrune_aec_push_render(h.get(), big.data(), 4097, 0), -1);
  EXPECT_EQ(kestrune_aec_push_render(h.get(), packet.data(), 480, -1), -1);
  EXPECT_EQ(
      kestrune_aec_push_render(h.get(), packet.data(), 480, std::numeric_limits<int64_t>::min()),
      -1);
  EXPECT_EQ(kestrune_aec_push_render(h.get(), bad.data(), 480, 0), -1);
  EXPECT_EQ(kestrune_aec_push_render(h.get(), loud.data(), 480, 0), -1);
  // Nothing was stored by the refusals: this is the first packet of a run.
  EXPECT_EQ(kestrune_aec_push_render(h.get(), packet.data(), 480, 3 * kTenMs), 0);
  // Repeating a timestamp is refused: the next packet has to follow the one before it.
  EXPECT_EQ(kestrune_aec_push_render(h.get(), packet.data(), 480, 3 * kTenMs), -1);
  EXPECT_EQ(kestrune_aec_push_render(h.get(), packet.data(), 480, 5 * kTenMs), -1);  // skipped
  // The packet expected after 30 ms is still the one at 40 ms, so the two refusals above have not
  // moved the timeline.
  EXPECT_EQ(kestrune_aec_push_render(h.get(), packet.data(), 480, 4 * kTenMs), 0);
}

TEST(ClearRender, EmptiesTheTimeline) {
  Handle h(16000, 0);
  const std::vector<float> packet(160, 0.1f);
  std::vector<float> out(160);
  EXPECT_EQ(kestrune_aec_clear_render(nullptr), -1);
  ASSERT_EQ(kestrune_aec_push_render(h.get(), packet.data(), 160, 0), 0);
  ASSERT_EQ(kestrune_aec_push_render(h.get(), packet.data(), 160, kTenMs), 0);
  // Shows that the window is readable before clearing, so the -2 after it comes from the clear.
  ASSERT_EQ(kestrune_aec_read_render(h.get(), out.data(), 160, 0, kTenMs), 0);
  EXPECT_EQ(kestrune_aec_clear_render(h.get()), 0);
  EXPECT_EQ(kestrune_aec_read_render(h.get(), out.data(), 160, 0, kTenMs), -2);
  // A new run may start anywhere, earlier included.
  EXPECT_EQ(kestrune_aec_push_render(h.get(), packet.data(), 160, 5), 0);
}

// Two 480-sample packets at 0 and 10 ms on a 48 kHz processor, covering [0, 20 ms).
class StoredRender : public ::testing::Test {
 protected:
  // Runs before each test of the fixture; if an assertion fails here, gtest skips the test body.
  void SetUp() override {
    ASSERT_NE(h_.get(), nullptr);
    ASSERT_EQ(kestrune_aec_push_render(h_.get(), first_.data(), 480, 0), 0);
    ASSERT_EQ(kestrune_aec_push_render(h_.get(), second_.data(), 480, kTenMs), 0);
  }
  Handle h_{48000, 1};
  std::vector<float> first_ = Noise(480, 1);
  std::vector<float> second_ = Noise(480, 2);
};

// One window and the code it must give: 0 when covered, -1 when malformed, -2 when not stored.
struct WindowCase {
  std::string name;
  int64_t start;
  int64_t duration;
  int32_t code;
};

TEST_F(StoredRender, ReadRenderChecksEveryArgument) {
  // The limits are tested from both sides. A 20 ms duration is accepted and one more nanosecond is
  // not. A window starting at kMax - kTenMs ends exactly at kMax and is merely not stored, -2,
  // while starting 1 ns later overflows the end and gives -1. The negative duration starts at 10
  // ms, so its end is still positive and the duration itself must be what is refused.
  const WindowCase cases[] = {
      {"first packet", 0, kTenMs, 0},
      {"second packet", kTenMs, kTenMs, 0},
      {"whole render", 0, 2 * kTenMs, 0},
      {"1 ns past the render", 1, 2 * kTenMs, -2},
      {"starting 1 ns late", kTenMs + 1, kTenMs, -2},
      {"far in the future", kMax - kTenMs, kTenMs, -2},
      {"negative start", -1, kTenMs, -1},
      {"smallest start", std::numeric_limits<int64_t>::min(), kTenMs, -1},
      {"zero duration", 0, 0, -1},
      {"negative duration", kTenMs, -1, -1},
      {"duration above 20 ms", 0, 20'000'001, -1},
      {"end overflowing", kMax - kTenMs + 1, kTenMs, -1},
      {"largest start and duration", kMax, kMax, -1},
  };
  for (const WindowCase& c : cases) {
    std::vector<float> out(480, kSentinel);
    EXPECT_EQ(kestrune_aec_read_render(h_.get(), out.data(), 480, c.start, c.duration), c.code)
        << c.name;
    if (c.code != 0) {
      for (float v : out) ASSERT_EQ(v, kSentinel) << c.name;
    }
  }
  std::vector<float> out(480, kSentinel);
  EXPECT_EQ(kestrune_aec_read_render(nullptr, out.data(), 480, 0, kTenMs), -1);
  EXPECT_EQ(kestrune_aec_read_render(h_.get(), nullptr, 480, 0, kTenMs), -1);
  // The length must be one 10 ms frame at the processor's rate, 480 samples at 48 kHz, whatever
  // the duration of the window.
  EXPECT_EQ(kestrune_aec_read_render(h_.get(), out.data(), 160, 0, kTenMs), -1);
  EXPECT_EQ(kestrune_aec_read_render(h_.get(), out.data(), 0, 0, kTenMs), -1);
  for (float v : out) ASSERT_EQ(v, kSentinel);

  ASSERT_EQ(kestrune_aec_read_render(h_.get(), out.data(), 480, kTenMs, kTenMs), 0);
  // A window that lines up with a packet returns that packet, within a small tolerance and not bit
  // for bit.
  for (int i = 0; i < 480; ++i) EXPECT_NEAR(out[i], second_[i], 1e-6f) << i;
}

TEST_F(StoredRender, ProcessTimedChecksEveryArgumentAndWritesNothingOnFailure) {
  const std::vector<float> capture = Noise(480, 3);
  const WindowCase windows[] = {
      {"1 ns past the render", 1, 2 * kTenMs, -2}, {"starting 1 ns late", kTenMs + 1, kTenMs, -2},
      {"negative start", -5, kTenMs, -1},          {"zero duration", 0, 0, -1},
      {"duration above 20 ms", 0, 20'000'001, -1}, {"end overflowing", kMax, 1, -1},
  };
  for (const WindowCase& c : windows) {
    std::vector<float> out(kOut, kSentinel);
    EXPECT_EQ(kestrune_aec_process_timed(h_.get(), capture.data(), out.data(), 480, c.start,
                                         c.duration, 0),
              c.code)
        << c.name;
    for (float v : out) ASSERT_EQ(v, kSentinel) << c.name;
  }
  std::vector<float> nan_capture = capture;
  nan_capture[7] = std::nanf("");
  std::vector<float> loud_capture = capture;
  // Just above full scale and in the first sample, while the NaN sits inside the frame.
  loud_capture[0] = 1.0001f;
  std::vector<float> out(kOut, kSentinel);
  EXPECT_EQ(kestrune_aec_process_timed(nullptr, capture.data(), out.data(), 480, 0, kTenMs, 0), -1);
  EXPECT_EQ(kestrune_aec_process_timed(h_.get(), nullptr, out.data(), 480, 0, kTenMs, 0), -1);
  EXPECT_EQ(kestrune_aec_process_timed(h_.get(), capture.data(), nullptr, 480, 0, kTenMs, 0), -1);
  EXPECT_EQ(kestrune_aec_process_timed(h_.get(), capture.data(), out.data(), 160, 0, kTenMs, 0),
            -1);
  // The last argument is accepted at 0 and 500 and refused at 501 and -1.
  EXPECT_EQ(kestrune_aec_process_timed(h_.get(), capture.data(), out.data(), 480, 0, kTenMs, 501),
            -1);
  EXPECT_EQ(kestrune_aec_process_timed(h_.get(), capture.data(), out.data(), 480, 0, kTenMs, -1),
            -1);
  EXPECT_EQ(kestrune_aec_process_timed(h_.get(), nan_capture.data(), out.data(), 480, 0, kTenMs, 0),
            -1);
  EXPECT_EQ(
      kestrune_aec_process_timed(h_.get(), loud_capture.data(), out.data(), 480, 0, kTenMs, 0), -1);
  // Covers all the refusals since the buffer was filled.
  for (float v : out) ASSERT_EQ(v, kSentinel);
  // The same handle still works after the refusals, here with the last argument at its upper
  // limit.
  EXPECT_EQ(kestrune_aec_process_timed(h_.get(), capture.data(), out.data(), 480, 0, kTenMs, 500),
            0);
}

// A timed frame gives exactly what kestrune_aec_process gives for the render read back over the
// same window, and a refused window (-2) does not advance the pipelines.
TEST(ProcessTimed, MatchesProcessWithTheRenderOfItsWindow) {
  for (const int mode : {0, 1, 2, 3}) {
    // Two processors of the same rate and mode, one using its stored timeline and the other given
    // the render directly.
    Handle timed(48000, mode), direct(48000, mode);
    ASSERT_NE(timed.get(), nullptr);
    const int frames = 60;
    const std::vector<float> render = Noise(480 * (frames + 1), 5);
    std::vector<float> capture(render.size());
    for (size_t n = 0; n < render.size(); ++n) {
      // An echo at half gain, 960 samples or 20 ms late.
      capture[n] = 0.5f * (n >= 960 ? render[n - 960] : 0.0f);
    }
    // Packets every 10 ms with a little jitter, read back on the capture's own 10 ms grid.
    const int64_t jitter[] = {0, 300'000, -200'000, 100'000};
    // With this jitter, successive timestamps lie 9.5 to 10.3 ms apart and each packet must still
    // be accepted as the next of the run. One more packet than `frames` is pushed, so that the
    // stored render reaches past the last window.
    for (int f = 0; f <= frames; ++f) {
      ASSERT_EQ(kestrune_aec_push_render(timed.get(), &render[f * 480], 480,
                                         1'000'000'000 + f * kTenMs + jitter[f % 4]),
                0);
    }
    std::array<float, kOut> a{}, b{};
    std::array<float, 480> window{};
    // The last window starts at 1580.5 ms and ends at 1590.5 ms, inside the packets stored up to
    // about 1610 ms.
    for (int f = 0; f < frames - 1; ++f) {
      // Starts 0.5 ms after the first packet, so a window takes in samples from two packets.
      const int64_t start = 1'000'500'000 + f * kTenMs;
      ASSERT_EQ(kestrune_aec_read_render(timed.get(), window.data(), 480, start, kTenMs), 0);
      const int32_t code = kestrune_aec_process_timed(timed.get(), &capture[f * 480], a.data(), 480,
                                                      start, kTenMs, 0);
      // The codes have to agree as well as the samples.
      ASSERT_EQ(code, kestrune_aec_process(direct.get(), window.data(), &capture[f * 480], b.data(),
                                           480, kOut, 0));
      // Exact equality in each mode. It also catches the refused call at the end of the previous
      // pass: had that moved any filter or estimator state, this frame would differ.
      ASSERT_EQ(a, b) << "mode " << mode << " frame " << f;
      // A window before the stored render changes nothing.
      EXPECT_EQ(
          kestrune_aec_process_timed(timed.get(), &capture[f * 480], a.data(), 480, 0, kTenMs, 0),
          -2);
    }
  }
}

TEST(ProcessUnreferenced, OnlyInSparseEchoModeWithValidArguments) {
  const std::vector<float> capture = Noise(160, 4);
  std::vector<float> nan_capture = capture;
  // An infinity in the last sample, so a check for NaN alone or one that stops early would let it
  // through.
  nan_capture[159] = std::numeric_limits<float>::infinity();
  std::vector<float> out(kOut, kSentinel);
  // These modes need a render for each frame and refuse the call even with valid arguments.
  for (const int mode : {0, 1, 2}) {
    Handle h(16000, mode);
    EXPECT_EQ(kestrune_aec_process_unreferenced(h.get(), capture.data(), out.data(), 160), -1)
        << mode;
  }
  Handle h(16000, 3);
  EXPECT_EQ(kestrune_aec_process_unreferenced(nullptr, capture.data(), out.data(), 160), -1);
  EXPECT_EQ(kestrune_aec_process_unreferenced(h.get(), nullptr, out.data(), 160), -1);
  EXPECT_EQ(kestrune_aec_process_unreferenced(h.get(), capture.data(), nullptr, 160), -1);
  // 480 samples do not make a 10 ms frame on a 16 kHz processor.
  EXPECT_EQ(kestrune_aec_process_unreferenced(h.get(), capture.data(), out.data(), 480), -1);
  EXPECT_EQ(kestrune_aec_process_unreferenced(h.get(), nan_capture.data(), out.data(), 160), -1);
  for (float v : out) ASSERT_EQ(v, kSentinel);
  // The same capture without the infinity is accepted, so the refusals above were due to their
  // arguments.
  EXPECT_EQ(kestrune_aec_process_unreferenced(h.get(), capture.data(), out.data(), 160), 0);
}

TEST(ResetClearsTheTimeline, InEveryMode) {
  for (const int mode : {0, 1, 2, 3}) {
    Handle h(16000, mode);
    const std::vector<float> packet(160, 0.2f);
    std::vector<float> out(160);
    ASSERT_EQ(kestrune_aec_push_render(h.get(), packet.data(), 160, 0), 0);
    ASSERT_EQ(kestrune_aec_push_render(h.get(), packet.data(), 160, kTenMs), 0);
    ASSERT_EQ(kestrune_aec_reset(h.get()), 0);
    // The same answer as after kestrune_aec_clear_render: the window was covered by the first
    // packet until the reset.
    EXPECT_EQ(kestrune_aec_read_render(h.get(), out.data(), 160, 0, kTenMs), -2) << mode;
  }
}

}  // namespace
