#include "LoopbackRing.h"

#include <mach/mach_time.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

#include "SharedWords.h"

// A write or a read handles a block of consecutive slots in three passes: tags, frames, tags.
// Each pass is a plain loop over words (SharedWords.h), which keeps a cycle close to the cost of
// copying its bytes. Fences between the passes give the order the tag guard needs, slot by
// slot: the writer zeroes every tag of the block before it stores any frame and stores every
// frame before any new tag; the reader loads the block's tags, then its frames, then the tags
// again.

// On x86-64 Linux the block passes are also built for the wider vector units and picked at load
// time; elsewhere the baseline vectors serve.
#if defined(__x86_64__) && defined(__ELF__) && defined(__GNUC__) && \
    !defined(KESTRUNE_SHARED_WORDS_ATOMIC)
#define KESTRUNE_RING_VECTOR_CLONES \
  __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define KESTRUNE_RING_VECTOR_CLONES
#endif

namespace {

// Slots handled per pass: a block's tags and frames stay in the first-level cache between the
// passes, and a reader's copies of them fit on the stack.
constexpr std::uint32_t kBlockFrames = 512;

constexpr Float64 kFirstUnusableSampleTime = 4503599627370496.0;  // 2^52

// A frame as one word: the left sample in the low half (little-endian order, as in memory).
constexpr std::uint64_t kExponents = 0x7F8000007F800000ULL;
constexpr std::uint64_t kExponentCarries = 0x0080000000800000ULL;
constexpr std::uint64_t kTopBits = 0x8000000080000000ULL;

std::uint64_t FrameWord(Float32 left, Float32 right) {
  const std::uint64_t high = std::bit_cast<std::uint32_t>(right);
  return high << 32 | std::bit_cast<std::uint32_t>(left);
}

// All ones in each half of the frame that holds a finite sample. Adding one to a half's
// exponent carries into its top bit only when the exponent is all ones (infinity or NaN); the
// top bit is then spread over its half. Plain integer steps, so that every vector unit has them.
std::uint64_t FiniteMask(std::uint64_t frame) {
  const std::uint64_t nonFiniteTops = ((frame & kExponents) + kExponentCarries) & kTopBits;
  return ~(nonFiniteTops | (nonFiniteTops - (nonFiniteTops >> 31)));
}

// Finite samples unchanged, bit for bit; non-finite ones silent.
std::uint64_t FiniteSamples(std::uint64_t frame) {
  return frame & FiniteMask(frame);
}

// Each sample x × gain when both x and the product are finite, else silence.
std::uint64_t ScaledSamples(std::uint64_t frame, Float32 gain) {
  const Float32 left = std::bit_cast<Float32>(static_cast<std::uint32_t>(frame));
  const Float32 right = std::bit_cast<Float32>(static_cast<std::uint32_t>(frame >> 32));
  const std::uint64_t product = FrameWord(left * gain, right * gain);
  return product & FiniteMask(frame) & FiniteMask(product);
}

// A cycle buffer seen as frame words. It is only 4-byte aligned, and it is float data.
using BufferWord = std::uint64_t __attribute__((aligned(4), may_alias));

// A side's volume and mute, read once per cycle.
struct Gain {
  bool muted;
  Float32 volume;
};

// Consecutive sample times first, first + 1, ... in contiguous slots: a block never crosses the
// ring's end nor exceeds kBlockFrames.
struct Block {
  std::uint64_t first;
  std::uint32_t slot;
  std::uint32_t count;
};

// Calls f(block, done) for consecutive blocks covering count frames from sample time first.
template <typename F>
void ForEachBlock(std::uint64_t first, std::uint64_t count, F&& f) {
  std::uint64_t done = 0;
  while (done < count) {
    const std::uint64_t s = first + done;
    const auto slot = static_cast<std::uint32_t>(s) & kRingSlotMask;
    const auto n = static_cast<std::uint32_t>(
        std::min<std::uint64_t>({count - done, kRingFrameCount - slot, kBlockFrames}));
    f(Block{s, slot, n}, done);
    done += n;
  }
}

// Output side: muted stores silence; volume exactly 1 stores finite samples unchanged.
KESTRUNE_RING_VECTOR_CLONES
void WriteBlock(std::uint64_t* tags, std::uint64_t* slots, Block block, Gain gain,
                const Float32* frames) {
  const std::size_t count = block.count;
  const auto* source = reinterpret_cast<const BufferWord*>(frames);
  for (std::size_t i = 0; i < count; ++i) StoreShared(tags[i], 0);
  StoresBeforeLaterStores();
  if (gain.muted) {
    for (std::size_t i = 0; i < count; ++i) StoreShared(slots[i], 0);
  } else if (gain.volume == 1.0f) {
    for (std::size_t i = 0; i < count; ++i) {
      StoreShared(slots[i], FiniteSamples(source[i]));
    }
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      StoreShared(slots[i], ScaledSamples(source[i], gain.volume));
    }
  }
  StoresBeforeLaterStores();
  for (std::size_t i = 0; i < count; ++i) StoreShared(tags[i], block.first + i + 1);
}

// Input side: a slot whose tag is not the frame's sample time + 1 at both loads reads as silence.
KESTRUNE_RING_VECTOR_CLONES
void ReadBlock(const std::uint64_t* tags, const std::uint64_t* slots, Block block, Float32 volume,
               Float32* frames) {
  const std::size_t count = block.count;
  std::uint64_t firstTags[kBlockFrames];
  std::uint64_t words[kBlockFrames];
  for (std::size_t i = 0; i < count; ++i) firstTags[i] = LoadShared(tags[i]);
  LoadsBeforeLaterLoads();
  for (std::size_t i = 0; i < count; ++i) words[i] = LoadShared(slots[i]);
  LoadsBeforeLaterLoads();

  auto* out = reinterpret_cast<BufferWord*>(frames);
  const auto finish = [&](auto shape) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t expected = block.first + i + 1;
      const bool intact = firstTags[i] == expected && LoadShared(tags[i]) == expected;
      out[i] = shape(intact ? words[i] : 0);
    }
  };
  if (volume == 1.0f) {
    finish(FiniteSamples);
  } else {
    finish([volume](std::uint64_t frame) { return ScaledSamples(frame, volume); });
  }
}

// Calls block(b, n) for the cycle's frames as blocks, n being the index of the block's first
// frame in the cycle. A whole-numbered base whose frames are all usable (the normal case) is one
// run of consecutive sample times; otherwise every frame is checked and rounded on its own and
// becomes a block of one, and `unusable` is told which frames have no usable time.
template <typename OnBlock, typename OnUnusable>
void ForEachCycleBlock(Float64 base, UInt32 frameCount, OnBlock&& block, OnUnusable&& unusable) {
  if (frameCount == 0) return;
  if (IsUsableSampleTime(base) && std::floor(base) == base &&
      IsUsableSampleTime(base + static_cast<Float64>(frameCount) - 1.0)) {
    ForEachBlock(static_cast<std::uint64_t>(base), frameCount, block);
    return;
  }
  for (UInt32 n = 0; n < frameCount; ++n) {
    const Float64 t = base + static_cast<Float64>(n);
    if (IsUsableSampleTime(t)) {
      const auto s = static_cast<std::uint64_t>(std::llround(t));
      block(Block{s, static_cast<std::uint32_t>(s) & kRingSlotMask, 1}, n);
    } else {
      unusable(n);
    }
  }
}

bool IsTrustedClient(const KestruneDriverState& state, UInt32 clientId) {
  if (clientId == 0) return false;
  bool found = false;  // no early exit: one vector pass over the 64 words
  for (const std::uint32_t& id : state.trustedClientIds) found |= LoadShared(id) == clientId;
  return found;
}

}  // namespace

bool IsUsableSampleTime(Float64 sampleTime) {
  return std::isfinite(sampleTime) && sampleTime >= 0.0 && sampleTime < kFirstUnusableSampleTime;
}

void ClearRing(KestruneDriverState& state) {
  for (std::uint64_t& tag : state.ringTags) StoreShared(tag, 0);
  StoresBeforeLaterStores();
  for (std::uint64_t& frame : state.ringFrames) StoreShared(frame, 0);
}

void WriteMix(KestruneDriverState& state, Float64 baseSampleTime, UInt32 frameCount,
              const Float32* frames) {
  const Gain gain{state.outputMute.load(std::memory_order_relaxed),
                  state.outputVolume.load(std::memory_order_relaxed)};
  ForEachCycleBlock(
      baseSampleTime, frameCount,
      [&](Block block, std::uint64_t n) {
        WriteBlock(state.ringTags + block.slot, state.ringFrames + block.slot, block, gain,
                   frames + 2 * n);
      },
      [](UInt32) {});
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
  ForEachCycleBlock(
      baseSampleTime, frameCount,
      [&](Block block, std::uint64_t n) {
        ReadBlock(state.ringTags + block.slot, state.ringFrames + block.slot, block, volume,
                  frames + 2 * n);
      },
      [&](UInt32 n) { frames[2 * n] = frames[2 * n + 1] = 0.0f; });
}
