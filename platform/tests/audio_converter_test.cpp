// AudioConverter: 16-bit mono PCM to 48 kHz with the input-callback protocol.
#include <AudioToolbox/AudioConverter.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

AudioStreamBasicDescription Mono16(double rate) {
  AudioStreamBasicDescription d{};
  d.mSampleRate = rate;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  d.mBytesPerPacket = 2;
  d.mFramesPerPacket = 1;
  d.mBytesPerFrame = 2;
  d.mChannelsPerFrame = 1;
  d.mBitsPerChannel = 16;
  return d;
}

constexpr OSStatus kNoInputNow = 0x6D6F7265;  // 'more', the caller's own status

// Hands out queued samples; with none left it says "no input now", like a live stream.
struct Feed {
  std::vector<int16_t> samples;
  size_t offset = 0;
  std::vector<int16_t> handed;
  bool end_when_empty = false;
  int calls = 0;
};

OSStatus Supply(AudioConverterRef, UInt32* packets, AudioBufferList* data,
                AudioStreamPacketDescription**, void* user) {
  auto* feed = static_cast<Feed*>(user);
  feed->calls++;
  size_t left = feed->samples.size() - feed->offset;
  if (left == 0) {
    *packets = 0;
    data->mBuffers[0].mData = nullptr;
    data->mBuffers[0].mDataByteSize = 0;
    return feed->end_when_empty ? noErr : kNoInputNow;
  }
  size_t n = std::min<size_t>(left, *packets);
  feed->handed.assign(feed->samples.begin() + static_cast<long>(feed->offset),
                      feed->samples.begin() + static_cast<long>(feed->offset + n));
  feed->offset += n;
  *packets = static_cast<UInt32>(n);
  data->mBuffers[0].mNumberChannels = 1;
  data->mBuffers[0].mData = feed->handed.data();
  data->mBuffers[0].mDataByteSize = static_cast<UInt32>(2 * n);
  return noErr;
}

// Pulls until the converter reports "no input now"; returns everything it made.
std::vector<int16_t> Drain(AudioConverterRef converter, Feed& feed, OSStatus* last) {
  std::vector<int16_t> out;
  while (true) {
    int16_t block[2048];
    AudioBufferList list{};
    list.mNumberBuffers = 1;
    list.mBuffers[0] = AudioBuffer{1, sizeof block, block};
    UInt32 packets = 2048;
    *last = AudioConverterFillComplexBuffer(converter, Supply, &feed, &packets, &list, nullptr);
    out.insert(out.end(), block, block + packets);
    if (*last != noErr || packets == 0) return out;
  }
}

std::vector<int16_t> Sine(double rate, size_t count, size_t start = 0) {
  std::vector<int16_t> samples(count);
  for (size_t i = 0; i < count; ++i)
    samples[i] = static_cast<int16_t>(
        std::lround(8000 * std::sin(2 * std::numbers::pi * 440 * double(i + start) / rate)));
  return samples;
}

TEST(AudioConverter, ResamplesToFortyEightKilohertzAndKeepsStateBetweenCalls) {
  AudioStreamBasicDescription in = Mono16(44100), out = Mono16(48000);
  AudioConverterRef converter = nullptr;
  ASSERT_EQ(AudioConverterNew(&in, &out, &converter), noErr);
  UInt32 prime = kConverterPrimeMethod_None;
  EXPECT_EQ(AudioConverterSetProperty(converter, kAudioConverterPrimeMethod, sizeof prime, &prime),
            noErr);

  Feed feed;
  std::vector<int16_t> made;
  OSStatus last = noErr;
  for (size_t block = 0; block < 100; ++block) {  // 1 s in blocks of 441 samples
    feed.samples = Sine(44100, 441, block * 441);
    feed.offset = 0;
    std::vector<int16_t> part = Drain(converter, feed, &last);
    EXPECT_EQ(last, kNoInputNow);  // the callback's own status comes back
    made.insert(made.end(), part.begin(), part.end());
  }
  // About 480 output samples per 441 input samples, less the filter's delay.
  EXPECT_GT(made.size(), 47000u);
  EXPECT_LE(made.size(), 48000u);
  // Continuous across blocks: a 440 Hz sine at 48 kHz changes little from sample to sample.
  int largest_step = 0;
  for (size_t i = 2000; i < made.size(); ++i)
    largest_step = std::max(largest_step, std::abs(made[i] - made[i - 1]));
  EXPECT_LT(largest_step, 8000 * 2 * std::numbers::pi * 440 / 48000 * 1.2);
  EXPECT_EQ(AudioConverterDispose(converter), noErr);
}

TEST(AudioConverter, EndOfInputFlushesTheFiltersTail) {
  AudioStreamBasicDescription in = Mono16(16000), out = Mono16(48000);
  AudioConverterRef converter = nullptr;
  ASSERT_EQ(AudioConverterNew(&in, &out, &converter), noErr);
  Feed feed;
  feed.samples = Sine(16000, 1600);
  feed.end_when_empty = true;
  OSStatus last = kNoInputNow;
  std::vector<int16_t> made = Drain(converter, feed, &last);
  EXPECT_EQ(last, noErr);
  EXPECT_EQ(made.size(), 4800u);  // everything, tail included
  AudioConverterDispose(converter);
}

// Claims packets but gives a buffer with no bytes in it; gives up after many calls so that a
// converter that keeps asking does not hang the test.
OSStatus ClaimWithoutBytes(AudioConverterRef, UInt32* packets, AudioBufferList* data,
                           AudioStreamPacketDescription**, void* user) {
  static int16_t sample = 0;
  auto* calls = static_cast<int*>(user);
  if (++*calls > 100) return kNoInputNow;
  data->mBuffers[0].mData = &sample;
  data->mBuffers[0].mDataByteSize = 0;
  *packets = 64;
  return noErr;
}

TEST(AudioConverter, PacketsWithoutBytesAreNoInput) {
  AudioStreamBasicDescription in = Mono16(16000), out = Mono16(48000);
  AudioConverterRef converter = nullptr;
  ASSERT_EQ(AudioConverterNew(&in, &out, &converter), noErr);
  int calls = 0;
  int16_t block[256];
  AudioBufferList list{};
  list.mNumberBuffers = 1;
  list.mBuffers[0] = AudioBuffer{1, sizeof block, block};
  UInt32 packets = 256;
  // noErr without input is the end of the input: nothing was ever given, nothing comes out.
  EXPECT_EQ(AudioConverterFillComplexBuffer(converter, ClaimWithoutBytes, &calls, &packets, &list,
                                            nullptr),
            noErr);
  EXPECT_EQ(packets, 0u);
  EXPECT_EQ(calls, 1);
  AudioConverterDispose(converter);
}

TEST(AudioConverter, RejectsFormatsOtherThanSixteenBitMono) {
  AudioStreamBasicDescription good = Mono16(48000);
  AudioStreamBasicDescription stereo = good;
  stereo.mChannelsPerFrame = 2;
  stereo.mBytesPerFrame = stereo.mBytesPerPacket = 4;
  AudioStreamBasicDescription floats = good;
  floats.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  floats.mBitsPerChannel = 32;
  floats.mBytesPerFrame = floats.mBytesPerPacket = 4;
  AudioConverterRef converter = nullptr;
  EXPECT_EQ(AudioConverterNew(&stereo, &good, &converter), kAudioConverterErr_FormatNotSupported);
  EXPECT_EQ(AudioConverterNew(&good, &floats, &converter), kAudioConverterErr_FormatNotSupported);
  EXPECT_EQ(AudioConverterNew(nullptr, &good, &converter), kAudio_ParamError);
  ASSERT_EQ(AudioConverterNew(&good, &good, &converter), noErr);
  UInt32 method = 0;
  EXPECT_EQ(AudioConverterSetProperty(converter, kAudioConverterPrimeMethod, 2, &method),
            kAudioConverterErr_BadPropertySizeError);
  EXPECT_EQ(AudioConverterSetProperty(converter, 0x61626364, sizeof method, &method),
            kAudioConverterErr_PropertyNotSupported);
  AudioConverterDispose(converter);
}

}  // namespace
