/*
 * Turns slots of captured audio into the samples that are written out. RateConverter::Convert
 * queues a slot, lets the system converter pull it through SupplyConverterInput, and passes each
 * batch of 48 kHz samples to Sink::Deliver; audio already at 48 kHz can go to Deliver directly.
 * Both classes keep state between calls, the converter its resampling state and the sink its
 * partly filled frame and block, so slots have to arrive in order.
 */
#include "sink.h"

#include <algorithm>
#include <cstring>

#include "conventions.h"
#include "receive.h"

namespace kestrune::probe {
namespace {

constexpr size_t kMaxPending = 65536;
constexpr UInt32 kPullPackets = 2048;

AudioStreamBasicDescription Pcm16Mono(double rate) {
  AudioStreamBasicDescription format{};
  format.mSampleRate = rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  format.mBytesPerPacket = 2;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = 2;
  format.mChannelsPerFrame = 1;
  format.mBitsPerChannel = 16;
  return format;
}

}  // namespace

// In the capture modes samples collect in frame_ across calls, so a count need not be a multiple
// of 480. Each full frame gives 160 output samples, and ten frames, 4800 input samples, fill
// block_ for one write. As 1600 is a multiple of 160, block_fill_ meets its limit exactly.
void Sink::Deliver(const int16_t* samples, size_t count) {
  if (!capture_) {
    Write(samples, count * sizeof(int16_t));
  } else {
    for (size_t i = 0; i < count; ++i) {
      frame_[frame_fill_++] = static_cast<float>(samples[i]) / 32768.0f;
      if (frame_fill_ < kFrameIn) continue;
      frame_fill_ = 0;
      if (kestrune_aec_process(aec_, zeros_, frame_, out_, kFrameIn, kFrameOut, 0) != 0)
        throw Failure{"resampler"};
      for (float sample : out_) block_[block_fill_++] = ToPcm16(sample);
      if (block_fill_ == kBlockOut) {
        block_fill_ = 0;
        Write(block_, sizeof block_);
      }
    }
  }
  delivered_ += count;
}

OSStatus SupplyConverterInput(AudioConverterRef, UInt32* packets, AudioBufferList* data,
                              AudioStreamPacketDescription**, void* user_data) {
  auto& feed = *static_cast<ConverterFeed*>(user_data);
  const size_t left = feed.pending.size() - feed.offset;
  // Zero packets with a success status would tell the converter that its input has ended for good.
  // The separate status only ends the current pull, so later slots can follow.
  if (left == 0) {
    *packets = 0;
    data->mBuffers[0].mData = nullptr;
    data->mBuffers[0].mDataByteSize = 0;
    return kNoInputNow;
  }
  const size_t n = std::min<size_t>(left, *packets);
  feed.packet.assign(feed.pending.begin() + static_cast<std::ptrdiff_t>(feed.offset),
                     feed.pending.begin() + static_cast<std::ptrdiff_t>(feed.offset + n));
  feed.offset += n;
  *packets = static_cast<UInt32>(n);
  data->mNumberBuffers = 1;
  data->mBuffers[0].mNumberChannels = 1;
  data->mBuffers[0].mData = feed.packet.data();
  data->mBuffers[0].mDataByteSize = static_cast<UInt32>(n * sizeof(int16_t));
  return kAudioHardwareNoError;
}

RateConverter::RateConverter(double source_rate) {
  const AudioStreamBasicDescription source = Pcm16Mono(source_rate);
  const AudioStreamBasicDescription output = Pcm16Mono(48000.0);
  if (AudioConverterNew(&source, &output, &converter_) != kAudioHardwareNoError ||
      converter_ == nullptr) {
    converter_ = nullptr;
    throw Failure{"rate-converter"};
  }
  const UInt32 prime = kConverterPrimeMethod_None;
  AudioConverterSetProperty(converter_, kAudioConverterPrimeMethod, sizeof prime, &prime);
  feed_.pending.reserve(kMaxPending);
  feed_.packet.reserve(kMaxPending);
}

RateConverter::~RateConverter() {
  Dispose();
}

void RateConverter::Dispose() {
  if (converter_ != nullptr) AudioConverterDispose(converter_);
  converter_ = nullptr;
}

void RateConverter::Convert(const int16_t* samples, size_t count, Sink& sink) {
  // With offset back at 0 after each completed call, this bound keeps pending within its reserved
  // size.
  if ((feed_.pending.size() - feed_.offset) + count > kMaxPending) throw Failure{"resampler"};
  feed_.pending.insert(feed_.pending.end(), samples, samples + count);
  for (;;) {
    AudioBufferList list{};
    list.mNumberBuffers = 1;
    list.mBuffers[0].mNumberChannels = 1;
    list.mBuffers[0].mDataByteSize = sizeof output_;
    list.mBuffers[0].mData = output_;
    UInt32 packets = kPullPackets;
    const OSStatus status = AudioConverterFillComplexBuffer(converter_, SupplyConverterInput,
                                                            &feed_, &packets, &list, nullptr);
    if (status != kAudioHardwareNoError && status != kNoInputNow) throw Failure{"resampler"};
    // A call that ran out of input can still have produced samples, so they are delivered before
    // the status ends the loop.
    if (packets > 0) sink.Deliver(output_, packets);
    if (status == kNoInputNow || packets == 0) break;
  }
  feed_.pending.erase(feed_.pending.begin(),
                      feed_.pending.begin() + static_cast<std::ptrdiff_t>(feed_.offset));
  feed_.offset = 0;
}

}  // namespace kestrune::probe
