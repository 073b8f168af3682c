// The buffer list of one direction of an IO cycle, shaped by the stream's layout, with copies
// from and to the interleaved form the endpoints speak.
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
  CycleBuffers(const std::optional<IoStream>& stream, uint32_t frames);
  CycleBuffers(const CycleBuffers&) = delete;
  CycleBuffers& operator=(const CycleBuffers&) = delete;

  AudioBufferList* list() { return list_; }
  void FromInterleaved(const std::vector<float>& interleaved, uint32_t frames, uint32_t channels);
  void ToInterleaved(std::vector<float>& interleaved, uint32_t frames, uint32_t channels) const;

 private:
  std::vector<unsigned char> list_storage_;
  AudioBufferList* list_;
  std::vector<float> samples_;
};

}  // namespace kestrune::platform
