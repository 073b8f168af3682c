/*
 * Keeps one block of samples and an AudioBufferList that points into it, as one interleaved buffer
 * or one buffer per channel. Prepare must run with a cycle's frame count before either copy, since
 * both index the samples by that count.
 */
#include "io/cycle_buffers.h"

#include <algorithm>
#include <cstddef>

namespace kestrune::platform {

// stream_ is declared first and so initialized first; the others read it, not the moved-from
// parameter.
CycleBuffers::CycleBuffers(std::optional<StreamFormat> stream)
    : stream_(std::move(stream)),
      channels_(stream_ ? stream_->channels : 0),
      separate_(stream_ && stream_->layout != BufferLayout::kInterleaved),
      buffers_(!stream_ ? 0 : (separate_ ? channels_ : 1)) {
  // The list's size varies with its buffers, but room for one is kept even without a stream.
  list_storage_.resize(offsetof(AudioBufferList, mBuffers) +
                       std::max<uint32_t>(buffers_, 1) * sizeof(AudioBuffer));
  list_ = reinterpret_cast<AudioBufferList*>(list_storage_.data());
  Prepare(0);
}

void CycleBuffers::Prepare(uint32_t frames) {
  list_->mNumberBuffers = buffers_;
  // May move the storage, so the mData pointers are set again below.
  samples_.assign(static_cast<size_t>(frames) * channels_, 0.0f);
  for (uint32_t b = 0; b < buffers_; ++b) {
    AudioBuffer& buffer = list_->mBuffers[b];
    uint32_t buffer_frames = frames;
    // Of 512 frames, later channels announce 511, or 2044 bytes; a single frame is not cut to
    // none.
    if (stream_->layout == BufferLayout::kSeparateUneven && b > 0 && frames > 1) --buffer_frames;
    buffer.mNumberChannels = separate_ ? 1 : channels_;
    buffer.mDataByteSize =
        static_cast<UInt32>(buffer_frames * buffer.mNumberChannels * sizeof(float));
    // Channels start a full `frames` apart even when a buffer is announced shorter, which the
    // copies below rely on.
    buffer.mData = samples_.data() + (separate_ ? static_cast<size_t>(b) * frames : 0);
  }
}

void CycleBuffers::FromInterleaved(const float* interleaved, uint32_t frames, uint32_t channels) {
  // With one channel both layouts are the same in memory.
  if (!separate_ || channels <= 1) {
    std::copy_n(interleaved, static_cast<size_t>(frames) * channels, samples_.begin());
    return;
  }
  for (uint32_t c = 0; c < channels; ++c)
    for (uint32_t f = 0; f < frames; ++f)
      samples_[static_cast<size_t>(c) * frames + f] = interleaved[f * channels + c];
}

void CycleBuffers::ToInterleaved(float* interleaved, uint32_t frames, uint32_t channels) const {
  if (!separate_ || channels <= 1) {
    std::copy_n(samples_.begin(), static_cast<size_t>(frames) * channels, interleaved);
    return;
  }
  for (uint32_t c = 0; c < channels; ++c)
    for (uint32_t f = 0; f < frames; ++f)
      interleaved[f * channels + c] = samples_[static_cast<size_t>(c) * frames + f];
}

}  // namespace kestrune::platform
