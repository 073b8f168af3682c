// The buffer list of one direction of an IO cycle, shaped by the stream's layout, with copies
// from and to the interleaved form the endpoints speak. One serves every cycle of a run, so a
// cycle allocates nothing once the largest one has been laid out.
#pragma once

#include <CoreAudio/CoreAudioTypes.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "io/io_shape.h"

namespace kestrune::platform {

class CycleBuffers {
 public:
  // No stream: a list of no buffers.
  explicit CycleBuffers(std::optional<StreamFormat> stream);
  CycleBuffers(const CycleBuffers&) = delete;
  CycleBuffers& operator=(const CycleBuffers&) = delete;

  // Lays the list out afresh (an IOProc may have changed it) for `frames` frames of silence.
  void Prepare(uint32_t frames);
  AudioBufferList* list() { return list_; }
  // `frames` frames of `channels` channels, the prepared count and the stream's; the layout is
  // the stream's, whatever an IOProc left in the list.
  void FromInterleaved(const float* interleaved, uint32_t frames, uint32_t channels);
  void ToInterleaved(float* interleaved, uint32_t frames, uint32_t channels) const;

 private:
  const std::optional<StreamFormat> stream_;
  const uint32_t channels_;
  const bool separate_;     // a buffer per channel
  const uint32_t buffers_;  // in the list
  std::vector<unsigned char> list_storage_;
  AudioBufferList* list_;
  std::vector<float> samples_;
};

}  // namespace kestrune::platform
