// A stream's format in plain values: the one type the world, the object model and the devices'
// IO describe streams with.
#pragma once

#include <CoreAudio/CoreAudioTypes.h>

namespace kestrune::platform {

// The sample format a stream reports (IOProcs always get floats).
enum class SampleFormat { kFloat32, kInt16, kInt32 };

// How an IOProc receives a stream's channels: one interleaved buffer, one buffer per channel,
// or one buffer per channel whose frame counts differ (a malformed delivery).
enum class BufferLayout { kInterleaved, kSeparate, kSeparateUneven };

// One direction's stream format.
struct StreamFormat {
  UInt32 channels = 2;
  double rate = 48000.0;
  SampleFormat sample = SampleFormat::kFloat32;
  BufferLayout layout = BufferLayout::kInterleaved;
  bool operator==(const StreamFormat& other) const = default;
};

}  // namespace kestrune::platform
