#include "LoopbackRing.h"

#include <mach/mach_time.h>

#include <cmath>
#include <cstring>

namespace {

constexpr Float64 kFirstUnusableSampleTime = 4503599627370496.0;  // 2^52

// isfinite on the bits: cheaper than the library call in the per-frame loops.
bool IsFiniteSample(Float32 x) {
  std::uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return (bits & 0x7F800000U) != 0x7F800000U;
}

// The sample times of a cycle's frames. When the base is a whole number and every frame's
// time is usable (the normal case) they are consecutive integers; otherwise each frame's time
// is checked and rounded on its own.
class CycleTimes {
 public:
  CycleTimes(Float64 base, UInt32 frameCount)
      : base_(base),
        contiguous_(IsUsableSampleTime(base) && std::floor(base) == base &&
                    IsUsableSampleTime(base + static_cast<Float64>(frameCount) - 1.0)),
        first_(contiguous_ ? static_cast<std::uint64_t>(base) : 0) {}

  // The sample time of frame n, or false when that frame's time is not usable.
  bool At(UInt32 n, std::uint64_t& sampleTime) const {
    if (contiguous_) {
      sampleTime = first_ + n;
      return true;
    }
    const Float64 t = base_ + static_cast<Float64>(n);
    if (!IsUsableSampleTime(t)) return false;
    sampleTime = static_cast<std::uint64_t>(std::llround(t));
    return true;
  }

 private:
  Float64 base_;
  bool contiguous_;
  std::uint64_t first_;
};

std::uint64_t PackFrame(Float32 left, Float32 right) {
  const Float32 pair[2] = {left, right};
  std::uint64_t word;
  std::memcpy(&word, pair, sizeof word);
  return word;
}

void UnpackFrame(std::uint64_t word, Float32* out) {
  std::memcpy(out, &word, sizeof word);
}

// x × gain when both are finite, else silence for that channel.
Float32 ScaledSample(Float32 x, Float32 gain) {
  if (!IsFiniteSample(x)) return 0.0f;
  const Float32 product = x * gain;
  return IsFiniteSample(product) ? product : 0.0f;
}

bool IsTrustedClient(const KestruneDriverState& state, UInt32 clientId) {
  if (clientId == 0) return false;
  for (const auto& id : state.trustedClientIds) {
    if (id.load(std::memory_order_relaxed) == clientId) return true;
  }
  return false;
}

}  // namespace

bool IsUsableSampleTime(Float64 sampleTime) {
  return std::isfinite(sampleTime) && sampleTime >= 0.0 && sampleTime < kFirstUnusableSampleTime;
}

void ClearRing(KestruneDriverState& state) {
  for (std::uint32_t k = 0; k < kRingFrameCount; ++k) {
    state.ringTags[k].store(0, std::memory_order_relaxed);
    state.ringFrames[k].store(0, std::memory_order_release);
  }
}

void WriteMix(KestruneDriverState& state, Float64 baseSampleTime, UInt32 frameCount,
              const Float32* frames) {
  const bool muted = state.outputMute.load(std::memory_order_relaxed);
  const Float32 volume = state.outputVolume.load(std::memory_order_relaxed);
  const CycleTimes times(baseSampleTime, frameCount);
  for (UInt32 n = 0; n < frameCount; ++n) {
    std::uint64_t s;
    if (!times.At(n, s)) continue;
    const std::uint32_t k = static_cast<std::uint32_t>(s) & kRingSlotMask;

    Float32 left = 0.0f;
    Float32 right = 0.0f;
    if (!muted) {
      left = frames[2 * n];
      right = frames[2 * n + 1];
      if (!(volume == 1.0f && IsFiniteSample(left) && IsFiniteSample(right))) {
        left = ScaledSample(left, volume);
        right = ScaledSample(right, volume);
      }
    }

    // Empty the tag first, then the frame, then the new tag: the release on each store keeps
    // them visible in this order, so a reader never pairs a tag with another write's frame.
    state.ringTags[k].store(0, std::memory_order_relaxed);
    state.ringFrames[k].store(PackFrame(left, right), std::memory_order_release);
    state.ringTags[k].store(s + 1, std::memory_order_release);
  }
}

void ReadInput(KestruneDriverState& state, UInt32 clientId, Float64 baseSampleTime,
               UInt32 frameCount, Float32* frames) {
  if (!IsTrustedClient(state, clientId)) {
    state.lastExternalReadHostTime.store(mach_absolute_time(), std::memory_order_relaxed);
  }
  if (state.inputMute.load(std::memory_order_relaxed)) {
    std::memset(frames, 0, static_cast<std::size_t>(frameCount) * 2 * sizeof(Float32));
    return;
  }
  const Float32 volume = state.inputVolume.load(std::memory_order_relaxed);
  const CycleTimes times(baseSampleTime, frameCount);
  for (UInt32 n = 0; n < frameCount; ++n) {
    Float32* out = frames + 2 * static_cast<std::size_t>(n);
    out[0] = 0.0f;
    out[1] = 0.0f;
    std::uint64_t s;
    if (!times.At(n, s)) continue;
    const std::uint32_t k = static_cast<std::uint32_t>(s) & kRingSlotMask;

    // Tag, frame, tag again; the acquire loads keep the three in this order.
    if (state.ringTags[k].load(std::memory_order_acquire) != s + 1) continue;
    const std::uint64_t word = state.ringFrames[k].load(std::memory_order_acquire);
    if (state.ringTags[k].load(std::memory_order_relaxed) != s + 1) continue;

    Float32 frame[2];
    UnpackFrame(word, frame);
    if (volume == 1.0f && IsFiniteSample(frame[0]) && IsFiniteSample(frame[1])) {
      out[0] = frame[0];
      out[1] = frame[1];
    } else {
      out[0] = ScaledSample(frame[0], volume);
      out[1] = ScaledSample(frame[1], volume);
    }
  }
}
