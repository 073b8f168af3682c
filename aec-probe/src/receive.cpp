#include "receive.h"

#include <cmath>

namespace kestrune::probe {
namespace {

// One channel taken into the mixdown: its buffer's samples, the buffer's channel count (the
// stride) and its place among them.
struct Collected {
  const float* data;
  uint32_t stride;
  uint32_t channel;
};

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
    for (uint32_t c = 0; c < buffer.mNumberChannels && count < kMaxLevels; ++c) {
      double sum = 0.0;
      for (uint64_t f = 0; f < frames; ++f) {
        const float sample = samples[f * buffer.mNumberChannels + c];
        sum += static_cast<double>(sample * sample);
      }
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

int16_t ToPcm16(float value) {
  const float scaled = value * 32768.0f;
  const float rounded = scaled + std::copysign(0.49999997f, scaled);
  if (rounded >= 32767.0f) return 32767;
  if (rounded <= -32768.0f) return -32768;
  return static_cast<int16_t>(rounded);  // truncates toward zero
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

  ReceiveSlot& slot = state.slots[write % kSlotCount];
  const float count = static_cast<float>(channels);
  for (uint64_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (uint32_t c = 0; c < channels; ++c)
      sum += collected[c].data[f * collected[c].stride + collected[c].channel];
    if (!std::isfinite(sum)) {
      Report(state, kInvalidSample);
      return kAudioHardwareNoError;
    }
    slot.samples[f] = ToPcm16(sum / count);
  }
  slot.frames = static_cast<uint32_t>(frames);
  state.write_index.store(write + 1, std::memory_order_release);
  return kAudioHardwareNoError;
}

}  // namespace kestrune::probe
