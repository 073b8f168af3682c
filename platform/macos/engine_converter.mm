// The engine's sample-rate converter on AVAudioConverter, with its input-block protocol. The
// role's statuses and the framework's share their values.
#include "kestrune_platform/engine_converter.h"

#include <algorithm>

#include "framework_call.h"
#include "pcm_bridge.h"

namespace kestrune::platform {

struct EngineConverter::State {
  AVAudioConverter* converter = nil;
  AVAudioFormat* output = nil;
};

EngineConverter::EngineConverter(std::shared_ptr<const AudioFormat> from,
                                 std::shared_ptr<const AudioFormat> to,
                                 std::unique_ptr<State> state)
    : from_(std::move(from)), to_(std::move(to)), state_(std::move(state)) {}

EngineConverter::~EngineConverter() = default;

std::unique_ptr<EngineConverter> EngineConverter::Create(std::shared_ptr<const AudioFormat> from,
                                                         std::shared_ptr<const AudioFormat> to) {
  if (!from || !to) return nullptr;
  auto state = std::make_unique<State>();
  AVAudioFormat* input = macos::NativeFormat(*from);
  state->output = macos::NativeFormat(*to);
  macos::Guarded("AVAudioConverter initFromFormat:toFormat:", [&] {
    if (input != nil && state->output != nil)
      state->converter = [[AVAudioConverter alloc] initFromFormat:input toFormat:state->output];
  });
  if (state->converter == nil) {
    macos::ReportError("AVAudioConverter initFromFormat:toFormat:", nil, 0);
    return nullptr;
  }
  return std::unique_ptr<EngineConverter>(
      new EngineConverter(std::move(from), std::move(to), std::move(state)));
}

ConverterOutputStatus EngineConverter::Convert(PcmBuffer& output, OSStatus* error,
                                               const ConverterInputBlock& input) {
  const auto fail = [error](OSStatus status) {
    if (error != nullptr) *error = status;
    return ConverterOutputStatus::kError;
  };
  if (!output.Format() || output.Format()->SampleRate() != to_->SampleRate())
    return fail(kAudio_ParamError);
  AVAudioPCMBuffer* native = [[AVAudioPCMBuffer alloc] initWithPCMFormat:state_->output
                                                           frameCapacity:output.FrameCapacity()];
  if (native == nil) return fail(kAudio_MemFullError);

  AVAudioConverter* converter = state_->converter;
  const auto prime = static_cast<AVAudioConverterPrimeMethod>(prime_);
  if (converter.primeMethod != prime) converter.primeMethod = prime;  // only when it was changed
  const double input_rate = from_->SampleRate();
  bool wrong_input = false;
  bool* const wrong = &wrong_input;  // the block's way to say so
  NSError* failure = nil;
  AVAudioConverterOutputStatus status = AVAudioConverterOutputStatus_Error;
  const bool ran =
      macos::Guarded("AVAudioConverter convertToBuffer:error:withInputFromBlock:", [&] {
        status = [converter convertToBuffer:native
                                      error:&failure
                         withInputFromBlock:^AVAudioBuffer*(AVAudioPacketCount packets,
                                                            AVAudioConverterInputStatus* answer) {
                           ConverterInputStatus given = ConverterInputStatus::kNoDataNow;
                           std::shared_ptr<PcmBuffer> buffer = input(packets, &given);
                           *answer = static_cast<AVAudioConverterInputStatus>(given);
                           if (given != ConverterInputStatus::kHaveData) return nil;
                           if (!buffer || buffer->Format()->SampleRate() != input_rate) {
                             *wrong = true;
                             *answer = AVAudioConverterInputStatus_EndOfStream;
                             return nil;
                           }
                           return macos::NativeCopy(*buffer);
                         }];
      });
  if (!ran) return fail(kAudio_ParamError);
  if (wrong_input) return fail(kAudio_ParamError);
  if (status == AVAudioConverterOutputStatus_Error)
    return fail(macos::ReportError(
        "AVAudioConverter convertToBuffer:error:withInputFromBlock:", failure, kAudio_ParamError));
  const AVAudioFrameCount made = std::min(native.frameLength, output.FrameCapacity());
  std::copy_n(native.floatChannelData[0], made, output.FloatChannelData()[0]);
  output.SetFrameLength(made);
  return static_cast<ConverterOutputStatus>(status);
}

}  // namespace kestrune::platform
