// Node taps on macOS. The framework delivers a tap's buffers in the node's own format and in
// sizes it chooses (the requested size is only a hint; 100 ms and more is common), on a thread of
// its own. The helper asked for 32-bit float mono at the engine rate: anything else is converted
// here, keeping the converter's state from one buffer to the next.
#include <algorithm>
#include <cmath>

#include "engine_core.h"
#include "framework_call.h"
#include "pcm_bridge.h"

namespace kestrune::platform::engine {
namespace {

bool IsTapFormat(AVAudioFormat* format, AVAudioFormat* wanted) {
  return format.commonFormat == AVAudioPCMFormatFloat32 && format.channelCount == 1 &&
         !format.interleaved && format.sampleRate == wanted.sampleRate;
}

AVAudioPCMBuffer* Converted(TapState& tap, AVAudioPCMBuffer* buffer) REQUIRES(tap.mutex) {
  if (tap.converter == nil || ![tap.converter_from isEqual:buffer.format]) {
    tap.converter = [[AVAudioConverter alloc] initFromFormat:buffer.format toFormat:tap.format];
    tap.converter_from = buffer.format;
    if (tap.converter == nil) {
      macos::ReportError("AVAudioConverter initFromFormat:toFormat: (tap)", nil, 0);
      return nil;
    }
    tap.converter.downmix = YES;
  }
  const double ratio = tap.format.sampleRate / buffer.format.sampleRate;
  const auto capacity = static_cast<AVAudioFrameCount>(std::ceil(buffer.frameLength * ratio)) + 64;
  AVAudioPCMBuffer* out = [[AVAudioPCMBuffer alloc] initWithPCMFormat:tap.format
                                                        frameCapacity:capacity];
  if (out == nil) return nil;
  __block bool given = false;
  NSError* error = nil;
  const AVAudioConverterOutputStatus status = [tap.converter
         convertToBuffer:out
                   error:&error
      withInputFromBlock:^AVAudioBuffer*(AVAudioPacketCount, AVAudioConverterInputStatus* input) {
        if (given) {
          *input = AVAudioConverterInputStatus_NoDataNow;
          return nil;
        }
        given = true;
        *input = AVAudioConverterInputStatus_HaveData;
        return buffer;
      }];
  if (status == AVAudioConverterOutputStatus_Error) {
    macos::ReportError("AVAudioConverter convertToBuffer:error:withInputFromBlock: (tap)", error,
                       0);
    tap.converter = nil;
    return nil;
  }
  return out;
}

}  // namespace

void DeliverTap(TapState& tap, AVAudioPCMBuffer* buffer, AVAudioTime* when) {
  LockGuard lock(tap.mutex);
  if (!tap.live || buffer == nil) return;
  std::shared_ptr<PcmBuffer> delivered;
  macos::Guarded("AVAudioNode tap block", [&]() REQUIRES(tap.mutex) {
    delivered =
        macos::RoleCopy(IsTapFormat(buffer.format, tap.format) ? buffer : Converted(tap, buffer));
  });
  if (!delivered || delivered->FrameLength() == 0) return;
  AudioTime time;
  if (when != nil) {
    time.hostTime = when.hostTimeValid ? when.hostTime : 0;
    time.sampleTime = when.sampleTimeValid ? static_cast<double>(when.sampleTime) : 0;
    time.sampleRate = when.sampleRate;
  }
  tap.delivering = std::this_thread::get_id();
  tap.block(delivered, time);
  tap.delivering = std::thread::id{};
}

}  // namespace kestrune::platform::engine
