// The stream descriptions of plain stream formats.
#pragma once

#include <CoreAudio/AudioHardware.h>

#include "objects/machine_facts.h"

namespace kestrune::platform {

// Builds a linear PCM description with one frame per packet. An interleaved frame holds a sample
// of each channel; in the other layouts a frame is one sample, as each buffer carries a single
// channel. Stereo float is thus 8 bytes per frame interleaved and 4 separate.
inline AudioStreamBasicDescription DescribeStream(const StreamFormat& stream) {
  AudioStreamBasicDescription d{};
  const UInt32 bytes = stream.sample == SampleFormat::kInt16 ? 2 : 4;
  const bool separate = stream.layout != BufferLayout::kInterleaved;
  d.mSampleRate = stream.rate;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = (stream.sample == SampleFormat::kFloat32 ? kAudioFormatFlagIsFloat
                                                            : kAudioFormatFlagIsSignedInteger) |
                   kAudioFormatFlagIsPacked | (separate ? kAudioFormatFlagIsNonInterleaved : 0u);
  d.mBytesPerFrame = separate ? bytes : bytes * stream.channels;
  d.mBytesPerPacket = d.mBytesPerFrame;
  d.mFramesPerPacket = 1;
  d.mChannelsPerFrame = stream.channels;
  d.mBitsPerChannel = bytes * 8;
  return d;
}

}  // namespace kestrune::platform
