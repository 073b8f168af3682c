#include "pcm_bridge.h"

#include <algorithm>

namespace kestrune::platform::macos {

AVAudioFormat* NativeFormat(const AudioFormat& format) {
  return [[AVAudioFormat alloc] initWithCommonFormat:AVAudioPCMFormatFloat32
                                          sampleRate:format.SampleRate()
                                            channels:1
                                         interleaved:NO];
}

AVAudioPCMBuffer* NativeCopy(const PcmBuffer& buffer) {
  AVAudioFormat* format = NativeFormat(*buffer.Format());
  if (format == nil) return nil;
  AVAudioPCMBuffer* copy = [[AVAudioPCMBuffer alloc] initWithPCMFormat:format
                                                         frameCapacity:buffer.FrameCapacity()];
  if (copy == nil || copy.floatChannelData == nullptr) return nil;
  std::copy_n(buffer.FloatChannelData()[0], buffer.FrameLength(), copy.floatChannelData[0]);
  copy.frameLength = buffer.FrameLength();
  return copy;
}

std::shared_ptr<PcmBuffer> RoleCopy(AVAudioPCMBuffer* buffer) {
  if (buffer == nil || buffer.floatChannelData == nullptr || buffer.format.channelCount != 1)
    return nullptr;
  auto format = AudioFormat::Create(CommonFormat::kFloat32, buffer.format.sampleRate, 1, false);
  auto copy =
      PcmBuffer::Create(std::move(format), std::max<AVAudioFrameCount>(buffer.frameLength, 1));
  if (!copy) return nullptr;
  std::copy_n(buffer.floatChannelData[0], buffer.frameLength, copy->FloatChannelData()[0]);
  copy->SetFrameLength(buffer.frameLength);
  return copy;
}

}  // namespace kestrune::platform::macos
