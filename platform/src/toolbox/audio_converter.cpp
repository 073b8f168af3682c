// AudioConverter on libsoxr's streaming resampler.
#include <AudioToolbox/AudioConverter.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "faults/fault_switches.h"

// Changes the sample rate of 16-bit mono PCM by pulling input through a caller's callback, one
// fill at a time. A fill first converts samples still held from earlier, and asks the callback
// only when these yield no more output. The held samples, the read position in them and the
// resampler's filter state live in the converter between fills, so a stream may arrive in pieces.
// A callback that returns noErr without samples ends the stream; another status only pauses it.
// After the end, a reset is needed before new input can be converted.
struct KestruneAudioConverter {
  double in_rate = 0;
  double out_rate = 0;
  soxr_t resampler = nullptr;
  UInt32 prime_method = kConverterPrimeMethod_Normal;
  std::vector<int16_t> pending;  // input taken from the callback, not yet consumed
  // Index in `pending` of the first sample soxr has not taken; it never passes the vector's size.
  size_t offset = 0;
  // While set, a fill returns noErr with zero packets and does not call the callback.
  bool ended = false;  // the input ended and the filter was flushed
};

namespace {

// Both ends must pass this, because the int16_t casts and the divisions by 2 below rely on
// two-byte samples. The lower rate limit also keeps a zero rate out of the division in the fill.
bool IsMono16(const AudioStreamBasicDescription& f) {
  return f.mFormatID == kAudioFormatLinearPCM &&
         (f.mFormatFlags & kAudioFormatFlagIsSignedInteger) != 0 &&
         (f.mFormatFlags & (kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian)) == 0 &&
         f.mBitsPerChannel == 16 && f.mChannelsPerFrame == 1 && f.mBytesPerFrame == 2 &&
         f.mBytesPerPacket == 2 && f.mFramesPerPacket == 1 && std::isfinite(f.mSampleRate) &&
         f.mSampleRate >= 1000 && f.mSampleRate <= 768000;
}

// With one channel, soxr's interleaved format is simply consecutive samples. Any soxr error
// becomes null here, which AudioConverterNew reports as an unspecified error.
soxr_t MakeResampler(double in_rate, double out_rate) {
  soxr_error_t error = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_t made = soxr_create(in_rate, out_rate, 1, &error, &io, &quality, nullptr);
  return error == nullptr ? made : nullptr;
}

// The held input for soxr. Never null: a null input tells soxr that the stream has ended.
const int16_t* HeldInput(const KestruneAudioConverter& converter) {
  // An empty vector's data() may be null, so a real address stands in; the length passed with it
  // is 0.
  static const int16_t kNothing = 0;
  return converter.pending.empty() ? &kNothing : converter.pending.data() + converter.offset;
}

// Turns what input is held into at most `room` samples at `out`; returns how many it made.
size_t ConvertHeld(KestruneAudioConverter& converter, int16_t* out, size_t room) {
  size_t used = 0;
  size_t produced = 0;
  soxr_process(converter.resampler, HeldInput(converter),
               converter.pending.size() - converter.offset, &used, out, room, &produced);
  // soxr may take only part of the input: with 441 held and 300 used, offset becomes 300 and 141
  // samples wait for the next call.
  converter.offset += used;
  if (converter.offset == converter.pending.size()) {
    converter.pending.clear();
    converter.offset = 0;
  }
  return produced;
}

}  // namespace

extern "C" {

OSStatus AudioConverterNew(const AudioStreamBasicDescription* inSourceFormat,
                           const AudioStreamBasicDescription* inDestinationFormat,
                           AudioConverterRef* outAudioConverter) {
  if (inSourceFormat == nullptr || inDestinationFormat == nullptr || outAudioConverter == nullptr)
    return kAudio_ParamError;
  // Comes before anything is allocated, so an injected failure leaves nothing to free.
  if (auto fault = kestrune::platform::CallFault("converterNew")) return *fault;
  if (!IsMono16(*inSourceFormat) || !IsMono16(*inDestinationFormat))
    return kAudioConverterErr_FormatNotSupported;
  auto* converter = new KestruneAudioConverter();
  converter->in_rate = inSourceFormat->mSampleRate;
  converter->out_rate = inDestinationFormat->mSampleRate;
  converter->resampler = MakeResampler(converter->in_rate, converter->out_rate);
  if (converter->resampler == nullptr) {
    delete converter;
    return kAudioConverterErr_UnspecifiedError;
  }
  *outAudioConverter = converter;
  return noErr;
}

OSStatus AudioConverterDispose(AudioConverterRef inAudioConverter) {
  if (inAudioConverter == nullptr) return kAudio_ParamError;
  // The struct's destructor does not free the soxr handle, so it goes first, while the pointer can
  // still be read.
  soxr_delete(inAudioConverter->resampler);
  delete inAudioConverter;
  return noErr;
}

OSStatus AudioConverterReset(AudioConverterRef inAudioConverter) {
  if (inAudioConverter == nullptr) return kAudio_ParamError;
  // Drops the filter's history along with the held input, so the next stream starts without traces
  // of the last. Rates and prime method stay.
  soxr_clear(inAudioConverter->resampler);
  inAudioConverter->pending.clear();
  inAudioConverter->offset = 0;
  inAudioConverter->ended = false;
  return noErr;
}

OSStatus AudioConverterSetProperty(AudioConverterRef inAudioConverter,
                                   AudioConverterPropertyID inPropertyID, UInt32 inPropertyDataSize,
                                   const void* inPropertyData) {
  if (inAudioConverter == nullptr || inPropertyData == nullptr) return kAudio_ParamError;
  if (inPropertyID != kAudioConverterPrimeMethod) return kAudioConverterErr_PropertyNotSupported;
  if (inPropertyDataSize != sizeof(UInt32)) return kAudioConverterErr_BadPropertySizeError;
  UInt32 method = 0;
  // The caller's pointer is untyped and may be unaligned, hence a copy rather than a cast.
  std::memcpy(&method, inPropertyData, sizeof method);
  if (method > kConverterPrimeMethod_None) return kAudio_ParamError;
  inAudioConverter->prime_method = method;
  return noErr;
}

OSStatus AudioConverterFillComplexBuffer(AudioConverterRef converter,
                                         AudioConverterComplexInputDataProc inInputDataProc,
                                         void* inInputDataProcUserData,
                                         UInt32* ioOutputDataPacketSize,
                                         AudioBufferList* outOutputData,
                                         AudioStreamPacketDescription*) {
  if (converter == nullptr || inInputDataProc == nullptr || ioOutputDataPacketSize == nullptr ||
      outOutputData == nullptr || outOutputData->mNumberBuffers < 1 ||
      outOutputData->mBuffers[0].mData == nullptr)
    return kAudio_ParamError;
  if (auto fault = kestrune::platform::CallFault("converterFill")) {
    *ioOutputDataPacketSize = 0;
    outOutputData->mBuffers[0].mDataByteSize = 0;
    return *fault;
  }
  // Whichever is smaller limits the output: 2048 packets with a 1000-byte buffer give 500 samples.
  const size_t wanted =
      std::min<size_t>(*ioOutputDataPacketSize, outOutputData->mBuffers[0].mDataByteSize / 2);
  auto* out = static_cast<int16_t*>(outOutputData->mBuffers[0].mData);
  size_t made = 0;
  OSStatus status = noErr;
  while (made < wanted && !converter->ended) {
    size_t produced = ConvertHeld(*converter, out + made, wanted - made);
    made += produced;
    // Any output means soxr may have more to give, so it is tried again before the callback is
    // asked.
    if (made >= wanted || produced > 0) continue;

    // Held input is used up: ask the callback for more.
    UInt32 packets = static_cast<UInt32>(
        std::ceil(static_cast<double>(wanted - made) * converter->in_rate / converter->out_rate));
    // The request covers only the output still missing, rounded up: 100 samples from 44100 to
    // 48000 Hz need 91.875, so 92. If the filter holds some back, the loop asks again.
    packets = std::max<UInt32>(packets, 1);
    AudioBufferList input{};
    input.mNumberBuffers = 1;
    input.mBuffers[0] = AudioBuffer{1, 0, nullptr};
    AudioStreamPacketDescription* descriptions = nullptr;
    status = inInputDataProc(converter, &packets, &input, &descriptions, inInputDataProcUserData);
    // Only whole samples inside the buffer the callback gave count; a count without the bytes
    // behind it is no input (asking again for it would never end).
    const size_t count = input.mBuffers[0].mData == nullptr
                             ? 0
                             : std::min<size_t>(packets, input.mBuffers[0].mDataByteSize / 2);
    if (count > 0) {
      const auto* samples = static_cast<const int16_t*>(input.mBuffers[0].mData);
      // Copied, since soxr may leave part of it for a later fill, when the callback's buffer may
      // no longer hold it.
      converter->pending.insert(converter->pending.end(), samples, samples + count);
      if (status != noErr) break;  // converted below, then the status is reported
      continue;
    }
    // The filter is not flushed here, so the stream can go on in the next fill.
    if (status != noErr) break;  // no input now: report the callback's own status
    // noErr with no packets: the input ended. Flush the filter's tail.
    soxr_process(converter->resampler, nullptr, 0, nullptr, out + made, wanted - made, &produced);
    made += produced;
    // A flush that fills all the room may have more tail to give, so only a short one marks the
    // end.
    if (made < wanted) converter->ended = true;
  }
  if (status != noErr && !converter->pending.empty()) {
    // Data given together with an error status is converted before returning.
    made += ConvertHeld(*converter, out + made, wanted - made);
  }
  *ioOutputDataPacketSize = static_cast<UInt32>(made);
  // Replaces the capacity the caller passed in; a caller reusing the list must set it again, or
  // the next fill is limited to this size.
  outOutputData->mBuffers[0].mDataByteSize = static_cast<UInt32>(made * 2);
  return status;
}
}
