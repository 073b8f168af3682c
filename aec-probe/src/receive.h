// The IO path: `Receive`, the IOProc that measures each callback's channels, mixes them down to
// one 16-bit channel and hands it to the stream loop through a ring of 16 slots.
#pragma once

#include <CoreAudio/AudioHardware.h>

#include <atomic>
#include <cmath>
#include <cstdint>

namespace kestrune::probe {

inline constexpr uint32_t kSlotCount = 16;
inline constexpr uint32_t kSlotFrames = 8192;
inline constexpr uint32_t kMaxLevels = 8;
// A slot gathers 10 ms of audio before it is published.
inline constexpr double kSlotsPerSecond = 100.0;

// Capture status codes, set by Receive and turned into failures by the stream loop.
enum CaptureStatus : uint32_t {
  kCaptureOk = 0,
  kCaptureOverrun = 1,
  kMissingInput = 2,
  kBufferFormat = 3,
  kChannelCount = 4,
  kInvalidSample = 5,
};
// The stage word of a non-zero capture status.
const char* CaptureStage(uint32_t status);

struct ReceiveSlot {
  int16_t samples[kSlotFrames];
  uint32_t frames;
};

// Shared by Receive (the IO thread, producer) and the stream loop (consumer). The producer fills
// slot write_index % 16 and then publishes it by a release store of write_index; the consumer
// reads slot read_index % 16 after an acquire load and then frees it by a release store of
// read_index. The levels only feed a diagnostic event and are relaxed atomics.
//
// Short device cycles are gathered: a slot is published once it holds `slot_frames` frames (or
// when the next callback would not fit), so the ring holds at least 16 × `slot_frames` frames
// whatever the device's cycle, and the stream loop, which takes one slot per pass, keeps up with
// cycles of a few frames too. A cycle of `slot_frames` or more fills a slot of its own.
struct ReceiveState {
  ReceiveSlot slots[kSlotCount] = {};
  std::atomic<uint32_t> format_channels{1};  // set before the device starts
  std::atomic<uint32_t> slot_frames{1};      // set before the device starts; 1: every callback
  uint32_t gathered = 0;  // frames in slot write_index % 16 not yet published; IO thread only
  std::atomic<double> levels[kMaxLevels] = {};
  std::atomic<uint32_t> level_count{0};
  std::atomic<uint32_t> buffer_count{0};
  std::atomic<uint32_t> write_index{0};
  std::atomic<uint32_t> read_index{0};
  std::atomic<uint32_t> capture_status{kCaptureOk};
};

// The AudioDeviceIOProc; `client_data` is the ReceiveState. Reads only the input, never writes
// the output, never fails: a problem goes into the capture status. Allocates nothing, takes no
// lock and makes no system call.
OSStatus Receive(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* input,
                 const AudioTimeStamp* input_time, AudioBufferList* output,
                 const AudioTimeStamp* output_time, void* client_data);

// A float sample in [-1, 1] scaled to 16 bits: × 32768, rounded half away from zero, clamped.
// Inline and branch-free, so the IO path's loops vectorize.
inline int16_t ToPcm16(float value) {
  const float scaled = value * 32768.0f;
  float rounded = scaled + std::copysign(0.49999997f, scaled);
  // Clamped before the conversion; a NaN (never published) lands on a bound, not on undefined
  // behaviour.
  rounded = rounded < 32767.0f ? rounded : 32767.0f;
  rounded = rounded > -32768.0f ? rounded : -32768.0f;
  return static_cast<int16_t>(static_cast<int32_t>(rounded));  // truncates toward zero
}

}  // namespace kestrune::probe
