// The driver's whole state: one block allocated by the factory, ring included, so that no IO
// call ever allocates. A pointer to it is the driver reference the server passes back.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "StateLock.h"

inline constexpr std::uint32_t kClientSlotCount = 64;
inline constexpr std::uint32_t kRingFrameCount = 65536;  // a power of two: slot = low 16 bits
inline constexpr std::uint32_t kRingSlotMask = kRingFrameCount - 1;
inline constexpr std::uint32_t kFramesPerZeroTimeStampPeriod = 16384;
inline constexpr Float64 kInitialSampleRate = 48000.0;

struct ClientSlot {
  UInt32 clientId;
  SInt32 processId;
  bool inUse;
  bool registered;  // made or confirmed by AddDeviceClient, not only by StartIO
  bool trusted;
  UInt32 ioCount;
};

struct KestruneDriverState {
  AudioServerPlugInDriverInterface* interfaceTable;
  std::atomic<std::uint32_t> refCount;
  std::atomic<AudioServerPlugInHostRef> host;
  StateLock stateMutex;  // client slots, IO count, rate, ring clear and clock writes

  Float64 nominalSampleRate;   // under stateMutex
  std::uint32_t ioStartCount;  // under stateMutex
  std::atomic<bool> isRunning;
  ClientSlot clientSlots[kClientSlotCount];  // under stateMutex
  // Entry k is the client ID of slot k when that client is trusted, 0 otherwise. Written under
  // stateMutex and read lock-free by IO, both through SharedWords.h.
  alignas(64) std::uint32_t trustedClientIds[kClientSlotCount];
  std::atomic<std::uint64_t> lastExternalReadHostTime;  // 0 = no outside read pending

  std::uint32_t timebaseNumer;
  std::uint32_t timebaseDenom;

  // The clock: a sequence lock, odd while a writer (holding stateMutex) changes the fields.
  std::atomic<std::uint64_t> clockSequence;
  std::atomic<std::uint64_t> anchorHostTime;
  std::atomic<std::uint64_t> timestampSeed;
  std::atomic<Float64> hostTicksPerPeriod;

  std::atomic<Float32> inputVolume;
  std::atomic<bool> inputMute;
  std::atomic<Float32> outputVolume;
  std::atomic<bool> outputMute;

  // One interleaved stereo frame (left, right float32) per slot, stored as one 64-bit word.
  // Shared lock-free between IO threads through SharedWords.h; LoopbackRing.cpp alone uses it.
  alignas(64) std::uint64_t ringFrames[kRingFrameCount];
  // Sample time + 1 of the frame in the slot; 0 = empty. Guards the frame against tearing.
  alignas(64) std::uint64_t ringTags[kRingFrameCount];
};

static_assert(std::is_standard_layout_v<KestruneDriverState>);
static_assert(offsetof(KestruneDriverState, interfaceTable) == 0,
              "the state pointer doubles as the driver reference");
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<Float64>::is_always_lock_free);
static_assert(std::atomic<Float32>::is_always_lock_free);

inline KestruneDriverState* StateOf(AudioServerPlugInDriverRef driver) {
  return reinterpret_cast<KestruneDriverState*>(driver);
}
inline KestruneDriverState* StateOf(void* driver) {
  return static_cast<KestruneDriverState*>(driver);
}
