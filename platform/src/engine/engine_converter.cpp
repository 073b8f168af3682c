// The engine converter on libsoxr's streaming resampler (32-bit float, mono).
#include "kestrune_platform/engine_converter.h"

#include <AudioToolbox/AudioUnit.h>
#include <soxr.h>

#include <algorithm>
#include <vector>

#include "faults/fault_switches.h"

namespace kestrune::platform {

struct EngineConverter::State {
  soxr_t resampler = nullptr;
  std::vector<float> held;  // input taken from the block, not yet consumed by soxr
  size_t offset = 0;
  bool input_ended = false;  // the block said end of stream; flushing
  bool flushed = false;      // everything is out
  ~State() {
    if (resampler != nullptr) soxr_delete(resampler);
  }
};

std::unique_ptr<EngineConverter> EngineConverter::Create(std::shared_ptr<const AudioFormat> from,
                                                         std::shared_ptr<const AudioFormat> to) {
  if (!from || !to) return nullptr;
  if (CallFault("engineConverterNew")) return nullptr;
  auto state = std::make_unique<State>();
  soxr_error_t error = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  // Cubic interpolation holds back well under a millisecond at every rate, as a platform
  // converter holds back a few. The filtered recipes work in blocks of hundreds of input samples
  // and, at 8 kHz, keep tens of milliseconds (over 100 ms for the high-quality one) until more
  // input comes, so the end of a stream of blocks would never be heard.
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_QQ, 0);
  state->resampler =
      soxr_create(from->SampleRate(), to->SampleRate(), 1, &error, &io, &quality, nullptr);
  if (error != nullptr || state->resampler == nullptr) return nullptr;
  return std::unique_ptr<EngineConverter>(
      new EngineConverter(std::move(from), std::move(to), std::move(state)));
}

EngineConverter::EngineConverter(std::shared_ptr<const AudioFormat> from,
                                 std::shared_ptr<const AudioFormat> to,
                                 std::unique_ptr<State> state)
    : from_(std::move(from)), to_(std::move(to)), state_(std::move(state)) {}

EngineConverter::~EngineConverter() = default;

ConverterOutputStatus EngineConverter::Convert(PcmBuffer& output, OSStatus* error,
                                               const ConverterInputBlock& input) {
  auto fail = [&](OSStatus status) {
    if (error != nullptr) *error = status;
    output.SetFrameLength(0);
    return ConverterOutputStatus::kError;
  };
  if (auto fault = CallFault("engineConverterConvert")) return fail(*fault);
  if (!output.Format() || !output.Format()->IsEqual(*to_))
    return fail(kAudioUnitErr_FormatNotSupported);
  State& s = *state_;
  float* out = output.FloatChannelData()[0];
  const size_t room = output.FrameCapacity();
  size_t made = 0;
  while (true) {
    // Turn what is held (or, once the input ended, the filter's tail) into output.
    if (!s.flushed) {
      static const float kNothing = 0.0f;
      const bool flushing = s.input_ended && s.held.size() == s.offset;
      size_t used = 0;
      size_t produced = 0;
      const float* in =
          flushing ? nullptr : (s.held.empty() ? &kNothing : s.held.data() + s.offset);
      soxr_error_t failed = soxr_process(s.resampler, in, s.held.size() - s.offset, &used,
                                         out + made, room - made, &produced);
      if (failed != nullptr) return fail(kAudioUnitErr_FailedInitialization);
      s.offset += used;
      if (s.offset == s.held.size()) {
        s.held.clear();
        s.offset = 0;
      }
      made += produced;
      if (flushing && produced == 0 && made < room) s.flushed = true;
    }
    if (made == room) {
      output.SetFrameLength(static_cast<uint32_t>(made));
      return ConverterOutputStatus::kHaveData;
    }
    if (s.flushed) {
      output.SetFrameLength(static_cast<uint32_t>(made));
      return ConverterOutputStatus::kEndOfStream;
    }
    if (s.input_ended || !s.held.empty()) continue;  // flushing, or soxr still has input
    ConverterInputStatus status = ConverterInputStatus::kNoDataNow;
    std::shared_ptr<PcmBuffer> buffer =
        input ? input(static_cast<uint32_t>(room - made), &status) : nullptr;
    if (status == ConverterInputStatus::kEndOfStream) {
      s.input_ended = true;
      continue;
    }
    if (status == ConverterInputStatus::kHaveData && buffer && buffer->FrameLength() > 0) {
      if (!buffer->Format() || !buffer->Format()->IsEqual(*from_))
        return fail(kAudioUnitErr_FormatNotSupported);
      const float* samples = buffer->FloatChannelData()[0];
      s.held.insert(s.held.end(), samples, samples + buffer->FrameLength());
      continue;
    }
    if (status == ConverterInputStatus::kHaveData && !buffer)
      return fail(kAudioUnitErr_InvalidParameter);
    // No data now (or an empty buffer): what could be made is out.
    output.SetFrameLength(static_cast<uint32_t>(made));
    return ConverterOutputStatus::kInputRanDry;
  }
}

}  // namespace kestrune::platform
