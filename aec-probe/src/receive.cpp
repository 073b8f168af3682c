#include "receive.h"

#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
// GCC 12 warns about the deliberately undefined vectors of its own AVX-512 intrinsics wherever
// they are inlined; the warning is off up to the end of the AVX-512 loops.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define KESTRUNE_RECEIVE_AVX512 1
#endif
#include <limits>

namespace kestrune::probe {
namespace {

// One channel taken into the mixdown: its buffer's samples, the buffer's channel count (the
// stride) and its place among them.
struct Collected {
  const float* data;
  uint32_t stride;
  uint32_t channel;
};

// Squares in single precision, summed in double precision over four running sums, so the adds
// do not wait on each other.
double SumOfSquares(const float* samples, uint32_t stride, uint64_t frames) {
  double sums[4] = {0.0, 0.0, 0.0, 0.0};
  uint64_t f = 0;
  for (; f + 4 <= frames; f += 4)
    for (uint64_t k = 0; k < 4; ++k) {
      const float sample = samples[(f + k) * stride];
      sums[k] += static_cast<double>(sample * sample);
    }
  for (; f < frames; ++f) {
    const float sample = samples[f * stride];
    sums[0] += static_cast<double>(sample * sample);
  }
  return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

#if defined(KESTRUNE_RECEIVE_AVX512)
// Checked once at load time, so the IO thread only reads a constant.
const bool kHaveAvx512 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") != 0;
}();

// The stereo loops below, sixteen frames a step, for processors with AVX-512. They compute
// exactly what the four-frame loops compute; only the order of the double-precision additions
// differs. The four-frame loops finish what is left, so both run on every such processor.

// The upper eight floats.
__attribute__((target("avx512f"))) inline __m256 Upper(__m512 v) {
  return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
}

// Adds the (left, right) sums of squares of the first `frames` (a multiple of 16) to `sums`.
__attribute__((target("avx512f"))) void SumOfSquaresStereoAvx512(const float* samples,
                                                                 uint64_t frames, double sums[2]) {
  __m512d a = _mm512_setzero_pd(), b = _mm512_setzero_pd(), c = _mm512_setzero_pd(),
          d = _mm512_setzero_pd();
  for (uint64_t f = 0; f < frames; f += 16) {
    const __m512 first = _mm512_loadu_ps(samples + 2 * f);
    const __m512 second = _mm512_loadu_ps(samples + 2 * f + 16);
    const __m512 s1 = _mm512_mul_ps(first, first), s2 = _mm512_mul_ps(second, second);
    a = _mm512_add_pd(a, _mm512_cvtps_pd(_mm512_castps512_ps256(s1)));
    b = _mm512_add_pd(b, _mm512_cvtps_pd(Upper(s1)));
    c = _mm512_add_pd(c, _mm512_cvtps_pd(_mm512_castps512_ps256(s2)));
    d = _mm512_add_pd(d, _mm512_cvtps_pd(Upper(s2)));
  }
  double lanes[8];  // left, right, left, right, ...
  _mm512_storeu_pd(lanes, _mm512_add_pd(_mm512_add_pd(a, c), _mm512_add_pd(b, d)));
  sums[0] += (lanes[0] + lanes[2]) + (lanes[4] + lanes[6]);
  sums[1] += (lanes[1] + lanes[3]) + (lanes[5] + lanes[7]);
}

// The mix of the first `frames` (a multiple of 16); false when a mixed frame is not finite.
__attribute__((target("avx512f"))) bool MixStereoFramesAvx512(const float* in, uint64_t frames,
                                                              int16_t* out) {
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
  const __m512i magnitude = _mm512_set1_epi32(0x7fffffff);
  const __m512i sign = _mm512_set1_epi32(static_cast<int32_t>(0x80000000u));
  const __m512i half = _mm512_castps_si512(_mm512_set1_ps(0.49999997f));
  const __m512 largest = _mm512_set1_ps(std::numeric_limits<float>::max());
  __mmask16 finite = 0xFFFF;
  for (uint64_t f = 0; f < frames; f += 16) {
    const __m512 a = _mm512_loadu_ps(in + 2 * f), b = _mm512_loadu_ps(in + 2 * f + 16);
    const __m512 sum =
        _mm512_add_ps(_mm512_permutex2var_ps(a, even, b), _mm512_permutex2var_ps(a, odd, b));
    const __m512 size = _mm512_castsi512_ps(_mm512_and_epi32(_mm512_castps_si512(sum), magnitude));
    finite &= _mm512_cmp_ps_mask(size, largest, _CMP_LE_OQ);
    const __m512 scaled =
        _mm512_mul_ps(_mm512_mul_ps(sum, _mm512_set1_ps(0.5f)), _mm512_set1_ps(32768.0f));
    const __m512i away = _mm512_or_epi32(_mm512_and_epi32(_mm512_castps_si512(scaled), sign), half);
    __m512 rounded = _mm512_add_ps(scaled, _mm512_castsi512_ps(away));
    rounded =
        _mm512_max_ps(_mm512_min_ps(rounded, _mm512_set1_ps(32767.0f)), _mm512_set1_ps(-32768.0f));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + f),
                        _mm512_cvtsepi32_epi16(_mm512_cvttps_epi32(rounded)));
  }
  return finite == 0xFFFF;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

#if defined(__SSE2__)
// The sums of squares of both channels of an interleaved stereo buffer in one pass: squares in
// single precision, sums in double precision.
void SumOfSquaresStereo(const float* samples, uint64_t frames, double sums[2]) {
  sums[0] = sums[1] = 0.0;
  uint64_t f = 0;
#if defined(KESTRUNE_RECEIVE_AVX512)
  if (kHaveAvx512) {
    f = frames / 16 * 16;
    SumOfSquaresStereoAvx512(samples, f, sums);
  }
#endif
  // Four running (left, right) sums, one per frame of each group of four, so the adds do not
  // wait on each other.
  __m128d a = _mm_setzero_pd(), b = _mm_setzero_pd(), c = _mm_setzero_pd(), d = _mm_setzero_pd();
  for (; f + 4 <= frames; f += 4) {
    const __m128 first = _mm_loadu_ps(samples + 2 * f), second = _mm_loadu_ps(samples + 2 * f + 4);
    const __m128 s1 = _mm_mul_ps(first, first), s2 = _mm_mul_ps(second, second);
    a = _mm_add_pd(a, _mm_cvtps_pd(s1));
    b = _mm_add_pd(b, _mm_cvtps_pd(_mm_movehl_ps(s1, s1)));
    c = _mm_add_pd(c, _mm_cvtps_pd(s2));
    d = _mm_add_pd(d, _mm_cvtps_pd(_mm_movehl_ps(s2, s2)));
  }
  const __m128d even = _mm_add_pd(a, c), odd = _mm_add_pd(b, d);
  double lanes[2];
  _mm_storeu_pd(lanes, _mm_add_pd(even, odd));
  for (; f < frames; ++f)
    for (int c = 0; c < 2; ++c) {
      const float sample = samples[2 * f + static_cast<uint64_t>(c)];
      lanes[c] += static_cast<double>(sample * sample);
    }
  sums[0] += lanes[0];
  sums[1] += lanes[1];
}

// Four frames at a time of one interleaved stereo buffer: the mean of the two channels (halved,
// then scaled, exactly as the scalar path), rounded half away from zero, clamped. Returns false
// when a mixed frame is not finite.
bool MixStereoFrames(const float* in, uint64_t frames, int16_t* out) {
  const __m128 sign = _mm_set1_ps(-0.0f), half = _mm_set1_ps(0.49999997f);
  const __m128 largest = _mm_set1_ps(std::numeric_limits<float>::max());
  __m128 finite = _mm_castsi128_ps(_mm_set1_epi32(-1));
  uint64_t f = 0;
#if defined(KESTRUNE_RECEIVE_AVX512)
  if (kHaveAvx512) {
    f = frames / 16 * 16;
    if (!MixStereoFramesAvx512(in, f, out)) finite = _mm_setzero_ps();
  }
#endif
  for (; f < frames; f += 4) {
    const __m128 a = _mm_loadu_ps(in + 2 * f), b = _mm_loadu_ps(in + 2 * f + 4);
    const __m128 sum = _mm_add_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)),
                                  _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    finite = _mm_and_ps(finite, _mm_cmple_ps(_mm_andnot_ps(sign, sum), largest));
    const __m128 scaled = _mm_mul_ps(_mm_mul_ps(sum, _mm_set1_ps(0.5f)), _mm_set1_ps(32768.0f));
    __m128 rounded = _mm_add_ps(scaled, _mm_or_ps(_mm_and_ps(scaled, sign), half));
    rounded = _mm_max_ps(_mm_min_ps(rounded, _mm_set1_ps(32767.0f)), _mm_set1_ps(-32768.0f));
    const __m128i whole = _mm_cvttps_epi32(rounded);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + f), _mm_packs_epi32(whole, whole));
  }
  return _mm_movemask_ps(finite) == 0xF;
}
#endif

// The mix of `count` channels of each frame into `out`, in the wire's 16 bits. Returns false
// (with `out` partly written) when a mixed frame is not finite. The common layouts, one interleaved
// buffer of one or two channels, take loops without a per-frame branch.
bool Mix(const Collected* collected, uint32_t count, uint64_t frames, int16_t* out) {
  bool finite = true;
  const float scale = 1.0f / static_cast<float>(count);
  if (count == 2 && collected[0].data == collected[1].data && collected[0].stride == 2 &&
      collected[0].channel == 0) {
    const float* in = collected[0].data;
    uint64_t f = 0;
#if defined(__SSE2__)
    f = frames / 4 * 4;
    finite = MixStereoFrames(in, f, out);
#endif
    for (; f < frames; ++f) {
      const float sum = in[2 * f] + in[2 * f + 1];
      finite &= std::fabs(sum) <= std::numeric_limits<float>::max();
      out[f] = ToPcm16(sum * scale);
    }
    return finite;
  }
  if (count == 1 && collected[0].stride == 1) {
    const float* in = collected[0].data;
    for (uint64_t f = 0; f < frames; ++f) {
      finite &= std::fabs(in[f]) <= std::numeric_limits<float>::max();
      out[f] = ToPcm16(in[f]);
    }
    return finite;
  }
  for (uint64_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (uint32_t c = 0; c < count; ++c)
      sum += collected[c].data[f * collected[c].stride + collected[c].channel];
    if (!std::isfinite(sum)) return false;
    out[f] = ToPcm16(sum / static_cast<float>(count));
  }
  return true;
}

// Publishes the gathered frames of slot `index` to the stream loop and starts the next slot.
void Publish(ReceiveState& state, uint32_t index) {
  state.slots[index % kSlotCount].frames = state.gathered;
  state.gathered = 0;
  state.write_index.store(index + 1, std::memory_order_release);
}

void Report(ReceiveState& state, CaptureStatus status) {
  state.capture_status.exchange(status);
}

// Mean square of every channel of every usable buffer, up to 8 channels.
void MeasureLevels(ReceiveState& state, const AudioBufferList& list) {
  uint32_t count = 0;
  for (UInt32 b = 0; b < list.mNumberBuffers && count < kMaxLevels; ++b) {
    const AudioBuffer& buffer = list.mBuffers[b];
    if (buffer.mData == nullptr || buffer.mNumberChannels == 0) continue;
    const uint64_t frames = buffer.mDataByteSize / (uint64_t{buffer.mNumberChannels} * 4);
    if (frames < 1 || frames > kSlotFrames) continue;
    const auto* samples = static_cast<const float*>(buffer.mData);
#if defined(__SSE2__)
    if (buffer.mNumberChannels == 2 && count + 2 <= kMaxLevels) {
      double sums[2];
      SumOfSquaresStereo(samples, frames, sums);
      for (double sum : sums)
        state.levels[count++].store(sum / static_cast<double>(frames), std::memory_order_relaxed);
      continue;
    }
#endif
    for (uint32_t c = 0; c < buffer.mNumberChannels && count < kMaxLevels; ++c) {
      const double sum = SumOfSquares(samples + c, buffer.mNumberChannels, frames);
      state.levels[count++].store(sum / static_cast<double>(frames), std::memory_order_relaxed);
    }
  }
  state.level_count.exchange(count);
}

}  // namespace

const char* CaptureStage(uint32_t status) {
  switch (status) {
    case kCaptureOverrun:
      return "capture-overrun";
    case kMissingInput:
      return "missing-input";
    case kBufferFormat:
      return "buffer-format";
    case kChannelCount:
      return "channel-count";
    case kInvalidSample:
      return "invalid-sample";
    default:
      return nullptr;
  }
}

OSStatus Receive(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                 const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                 void* client_data) {
  auto& state = *static_cast<ReceiveState*>(client_data);
  const uint32_t write = state.write_index.load(std::memory_order_relaxed);
  if (write - state.read_index.load(std::memory_order_acquire) >= kSlotCount) {
    Report(state, kCaptureOverrun);
    return kAudioHardwareNoError;
  }
  if (input == nullptr) {
    Report(state, kMissingInput);
    return kAudioHardwareNoError;
  }
  MeasureLevels(state, *input);
  state.buffer_count.exchange(input->mNumberBuffers);
  if (input->mNumberBuffers == 0) return kAudioHardwareNoError;

  // Mixdown plan: the first format-channels channels, all of one frame count.
  const uint32_t wanted = state.format_channels.load(std::memory_order_relaxed);
  Collected collected[kMaxLevels];
  uint32_t channels = 0;
  uint64_t frames = 0;
  bool have_frames = false;
  for (UInt32 b = 0; b < input->mNumberBuffers && channels < wanted; ++b) {
    const AudioBuffer& buffer = input->mBuffers[b];
    if (buffer.mData == nullptr || buffer.mNumberChannels == 0) continue;
    const uint64_t frame_bytes = uint64_t{buffer.mNumberChannels} * 4;
    const uint64_t buffer_frames =
        buffer.mDataByteSize < frame_bytes ? 0 : buffer.mDataByteSize / frame_bytes;
    if (buffer_frames > kSlotFrames || (have_frames && buffer_frames != frames)) {
      Report(state, kBufferFormat);
      return kAudioHardwareNoError;
    }
    frames = buffer_frames;
    have_frames = true;
    for (uint32_t c = 0; c < buffer.mNumberChannels && channels < wanted; ++c) {
      if (channels == kMaxLevels) {
        Report(state, kChannelCount);
        return kAudioHardwareNoError;
      }
      collected[channels++] = {static_cast<const float*>(buffer.mData), buffer.mNumberChannels, c};
    }
  }
  if (frames == 0 || channels == 0) return kAudioHardwareNoError;

  uint32_t slot_index = write;
  if (state.gathered + frames > kSlotFrames) {
    // The gathering slot cannot take this callback: it goes out as it is, and the callback starts
    // the next slot, which must be free.
    Publish(state, slot_index++);
    if (slot_index - state.read_index.load(std::memory_order_acquire) >= kSlotCount) {
      Report(state, kCaptureOverrun);
      return kAudioHardwareNoError;
    }
  }
  ReceiveSlot& slot = state.slots[slot_index % kSlotCount];
  if (!Mix(collected, channels, frames, slot.samples + state.gathered)) {
    Report(state, kInvalidSample);  // nothing more is published
    return kAudioHardwareNoError;
  }
  state.gathered += static_cast<uint32_t>(frames);
  if (state.gathered >= state.slot_frames.load(std::memory_order_relaxed))
    Publish(state, slot_index);
  return kAudioHardwareNoError;
}

}  // namespace kestrune::probe
