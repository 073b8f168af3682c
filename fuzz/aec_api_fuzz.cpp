// Sequences of library calls on one handle, with arguments and samples taken from the input.
// Every call's result must be one the header documents, and a refused call writes nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "kestrune_aec.h"

namespace {

// Output frames hold 160 samples at either accepted rate: a 16000 Hz call passes 160 samples in
// and a 48000 Hz call passes 480, and both get 160 back.
constexpr int kOut = 160;
constexpr float kUntouched = 12345.0f;  // outside [-1, 1]: never a sample the library writes

// Samples that are usually valid, sometimes a value the library must refuse.
std::vector<float> Samples(FuzzedDataProvider& in, size_t count) {
  // One level and a sine stand in for a byte of input per sample, so long buffers stay cheap. The
  // level is at most 1, which keeps the sine inside [-1, 1] until a value from kBad is planted.
  std::vector<float> samples(count);
  const float level = in.ConsumeFloatingPointInRange(0.0f, 1.0f);
  for (size_t i = 0; i < count; ++i)
    samples[i] = level * std::sin(0.05f * static_cast<float>(i) + static_cast<float>(count));
  if (in.ConsumeBool() && count > 0) {
    // The last two values, 1.0f and -1.0f, sit on the limit and are valid, so a planted value does
    // not by itself mean a refusal. Callers ask AllValid instead.
    static const float kBad[] = {NAN, INFINITY, -INFINITY, 1.0001f, -2.0f, 1.0f, -1.0f};
    samples[in.ConsumeIntegralInRange<size_t>(0, count - 1)] = in.PickValueInArray(kBad);
  }
  return samples;
}

// The finite test is needed beside the range test, since a comparison with NaN is false and would
// let it through. Exactly 1 and -1 pass.
bool AllValid(const float* samples, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (!std::isfinite(samples[i]) || std::fabs(samples[i]) > 1.0f) return false;
  return true;
}

// Exact comparison is right here: the fill value is copied, never computed, so a difference means
// that something wrote to the buffer.
bool Untouched(const std::array<float, kOut>& out) {
  for (float s : out)
    if (s != kUntouched) return false;
  return true;
}

bool FiniteFrame(const std::array<float, kOut>& out) {
  for (float s : out)
    if (!std::isfinite(s)) return false;
  return true;
}

// The frame length the caller passes: mostly right, sometimes not.
int32_t Frames(FuzzedDataProvider& in, int32_t right) {
  // The random range also contains the right lengths, so callers compare the result with the
  // expected frame and never assume that it is wrong.
  return in.ConsumeBool() ? right : in.ConsumeIntegralInRange<int32_t>(-2, 1000);
}

}  // namespace

// The first bytes choose the rate and mode, and the rest drive up to 64 calls on the one handle,
// so state left by one call meets the next. Only next_packet_ns is carried between calls on this
// side.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int32_t rate = in.PickValueInArray({16000, 48000, 44100, 0});
  const int32_t mode = in.ConsumeIntegralInRange<int32_t>(-1, 4);
  KestruneAecProcessor* p = kestrune_aec_create(rate, mode);
  // Modes -1 and 4 lie just outside the accepted range of 0 to 3. The check works both ways: a bad
  // pair must give null, and a good pair must give a handle.
  const bool valid_create = (rate == 16000 || rate == 48000) && mode >= 0 && mode <= 3;
  FUZZ_CHECK((p != nullptr) == valid_create);
  if (p == nullptr) return 0;
  const int32_t frame = rate / 100;
  // End time of the last accepted render packet, in nanoseconds. It never goes below 0, which
  // keeps the ranges that start at -1 in the read and timed calls well formed.
  int64_t next_packet_ns = 0;

  for (int call = 0; call < 64 && in.remaining_bytes() > 0; ++call) {
    // Filled afresh for each call, so samples written by an earlier one cannot hide or fake a
    // write by this one.
    std::array<float, kOut> out;
    out.fill(kUntouched);
    switch (in.ConsumeIntegralInRange(0, 9)) {
      case 0: {  // process
        const int32_t frames = Frames(in, frame);
        const int32_t out_frames = in.ConsumeBool() ? kOut : in.ConsumeIntegralInRange(0, 200);
        const int32_t delay = in.ConsumeIntegralInRange(-10, 600);
        // A negative length counts as 0 samples to judge. The buffers still hold at least 480, and
        // up to 1000 when frames asks for that many, so frames never exceeds them.
        const size_t n = static_cast<size_t>(std::max(frames, 0));
        const std::vector<float> render = Samples(in, std::max<size_t>(n, 480));
        const std::vector<float> capture = Samples(in, std::max<size_t>(n, 480));
        const int32_t status = kestrune_aec_process(p, render.data(), capture.data(), out.data(),
                                                    frames, out_frames, delay);
        const bool valid = frames == frame && out_frames == kOut && delay >= 0 && delay <= 500 &&
                           AllValid(render.data(), n) && AllValid(capture.data(), n);
        // This runs one way only: bad arguments must give -1, but good ones are not required to
        // give 0.
        if (!valid) FUZZ_CHECK(status == -1);
        if (status == -1) FUZZ_CHECK(Untouched(out));
        if (status == 0) FUZZ_CHECK(FiniteFrame(out));
        if (status == 0 && mode == 3)
          for (float s : out) FUZZ_CHECK(std::fabs(s) <= 1.0f);
        FUZZ_CHECK(status != -2);
        break;
      }
      case 1: {  // push render
        const int32_t count = in.ConsumeIntegralInRange(-1, 4200);
        // At least one sample is made even for a count of -1 or 0, so the pointer is real and the
        // refusal has to come from the count.
        const std::vector<float> samples = Samples(in, static_cast<size_t>(std::max(count, 1)));
        int64_t t = next_packet_ns;
        // A shift of up to 20 ms either way produces gaps, overlaps and, near the start, negative
        // times.
        if (in.ConsumeBool()) t += in.ConsumeIntegralInRange<int64_t>(-20000000, 20000000);
        const int32_t status = kestrune_aec_push_render(p, samples.data(), count, t);
        FUZZ_CHECK(status == 0 || status == -1);
        if (count < 1 || count > 4096 || t < 0 || !AllValid(samples.data(), samples.size()))
          FUZZ_CHECK(status == -1);
        // The 64-bit count matters: 4096 × 1000000000 does not fit 32 bits. Multiplying first
        // keeps the precision, so 480 samples at 48000 Hz move the time on by 10000000 ns. A
        // refused packet leaves it where it was.
        if (status == 0) next_packet_ns = t + int64_t{count} * 1000000000 / rate;
        break;
      }
      case 2: {  // read render
        std::vector<float> render(480, kUntouched);
        const int32_t count = std::min(Frames(in, frame), 480);  // what the buffer holds
        // The start may fall up to 1 ms past the end of the last accepted packet, where no render
        // has been pushed by that packet.
        const int64_t start = in.ConsumeIntegralInRange<int64_t>(-1, next_packet_ns + 1000000);
        const int64_t duration = in.ConsumeIntegralInRange<int64_t>(0, 25000000);
        const int32_t status = kestrune_aec_read_render(p, render.data(), count, start, duration);
        FUZZ_CHECK(status == 0 || status == -1 || status == -2);
        // Either refusal must leave all 480 samples alone, while success is judged only over the
        // count asked for.
        if (status != 0)
          for (float s : render) FUZZ_CHECK(s == kUntouched);
        if (status == 0)
          for (int i = 0; i < count; ++i) FUZZ_CHECK(std::isfinite(render[i]));
        break;
      }
      case 3:
        FUZZ_CHECK(kestrune_aec_clear_render(p) == 0);
        // Later packets start again from time 0, matching the emptied render history.
        next_packet_ns = 0;
        break;
      case 4: {  // timed process
        const int32_t frames = Frames(in, frame);
        const std::vector<float> capture = Samples(in, 480);
        const int64_t start = in.ConsumeIntegralInRange<int64_t>(-1, next_packet_ns);
        // 10 ms is the length of one frame; 0, 30 ms and 1 ns try durations that do not match it.
        const int64_t duration = in.PickValueInArray<int64_t>({10000000, 0, 30000000, 1});
        const int32_t status =
            kestrune_aec_process_timed(p, capture.data(), out.data(), frames, start, duration, 0);
        if (status == -1 || status == -2) FUZZ_CHECK(Untouched(out));
        if (status == 0) FUZZ_CHECK(FiniteFrame(out));
        // The capture buffer has 480 samples while frames can reach 1000, so a wrong length must
        // be refused before it is used to read.
        if (frames != frame) FUZZ_CHECK(status == -1);
        break;
      }
      case 5: {  // unreferenced
        const std::vector<float> capture = Samples(in, 480);
        const int32_t status =
            kestrune_aec_process_unreferenced(p, capture.data(), out.data(), Frames(in, frame));
        if (mode != 3) FUZZ_CHECK(status == -1);
        if (status == -1) FUZZ_CHECK(Untouched(out));
        break;
      }
      case 6: {  // statistics
        // Neither start value is one that status 0 may leave behind, so the check for 0.0 and -1
        // proves that both were written.
        double erle = 7.5;
        int32_t delay = 75;
        const int32_t status = kestrune_aec_stats(p, &erle, &delay);
        FUZZ_CHECK(status == 0 || status == 1);
        if (mode == 0 || mode == 3) FUZZ_CHECK(status == 0);
        if (status == 0) FUZZ_CHECK(erle == 0.0 && delay == -1);
        if (status == 1) FUZZ_CHECK(std::isfinite(erle));
        FUZZ_CHECK(kestrune_aec_stats(p, nullptr, &delay) == -1);
        break;
      }
      case 7: {  // diagnostic frames
        std::array<float, kOut> render;
        render.fill(kUntouched);
        // 5 is neither of the two permitted answers, so it shows whether a refused call wrote the
        // flag.
        int32_t valid = 5;
        const int32_t status = kestrune_aec_diagnostic_frame(p, out.data(), render.data(), &valid);
        FUZZ_CHECK(status == (mode == 3 ? 0 : -1));
        if (status == -1) FUZZ_CHECK(Untouched(out) && Untouched(render) && valid == 5);
        if (status == 0) FUZZ_CHECK(valid == 0 || valid == 1);
        break;
      }
      case 8: {
        const int32_t ready = kestrune_aec_bootstrap_ready(p);
        FUZZ_CHECK(ready == 0 || (ready == 1 && mode == 3));
        break;
      }
      case 9:
        FUZZ_CHECK(kestrune_aec_reset(p) == 0);
        // Readiness must not survive a reset, even in mode 3, where it may have been 1 just
        // before.
        FUZZ_CHECK(kestrune_aec_bootstrap_ready(p) == 0);
        next_packet_ns = 0;
        break;
    }
  }
  kestrune_aec_destroy(p);
  return 0;
}
