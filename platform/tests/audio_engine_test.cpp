// The audio engine's formats, buffers, converter, graph rules, device binding and fault switches:
// everything that answers without the engine running.
#include <AudioToolbox/AudioUnit.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine_fixture.h"
#include "kestrune_platform/autorelease_scope.h"
#include "world_fixture.h"

namespace kestrune::platform::test {
namespace {

// A problem that persists over three checks makes the world malformed.
void RewriteBadly(WorldFile& world, const std::string& text) {
  for (int i = 0; i < 3; ++i) world.Rewrite(text);
}

// The mic has no output and the speakers have no input, so a test can ask for a device of the
// wrong direction as well as one of the right direction.
const char* kTwoDevices = R"({"devices": [
  {"uid": "mic", "input": {"channels": 1}},
  {"uid": "speakers", "output": {"channels": 2}}]})";

TEST(AudioFormat, MakesOnlyFloatMonoNonInterleavedAtSaneRates) {
  WorldFile world(kTwoDevices);
  struct Case {
    CommonFormat format;
    double rate;
    uint32_t channels;
    bool interleaved;
    bool made;
  };
  // The first row is the plain accepted format. Each refused row changes one of its values, so a
  // refusal can be put down to that value alone. NaN needs its own row because it compares false
  // with everything, so it can slip past a check written as "too low or too high".
  const Case cases[] = {
      {CommonFormat::kFloat32, 48000, 1, false, true},
      {CommonFormat::kFloat32, 8000, 1, false, true},
      {CommonFormat::kFloat32, 48000, 2, false, false},
      {CommonFormat::kFloat32, 48000, 1, true, false},
      {CommonFormat::kInt16, 48000, 1, false, false},
      {CommonFormat::kFloat32, 0, 1, false, false},
      {CommonFormat::kFloat32, -48000, 1, false, false},
      {CommonFormat::kFloat32, std::numeric_limits<double>::quiet_NaN(), 1, false, false},
      {CommonFormat::kFloat32, 1e9, 1, false, false},
  };
  for (const Case& c : cases) {
    auto format = AudioFormat::Create(c.format, c.rate, c.channels, c.interleaved);
    EXPECT_EQ(format != nullptr, c.made) << c.rate << " Hz, " << c.channels << " channels";
    // A refused row yields null, so the getters may be read only for the rows that made a format.
    if (format) {
      EXPECT_EQ(format->SampleRate(), c.rate);
      EXPECT_EQ(format->ChannelCount(), 1u);
    }
  }
}

TEST(PcmBuffer, HoldsItsCapacityAndRefusesLongerLengths) {
  WorldFile world(kTwoDevices);
  // A missing format and a capacity of zero both give a null buffer, not an empty one, so callers
  // have one failure to test for.
  EXPECT_EQ(PcmBuffer::Create(nullptr, 10), nullptr);
  EXPECT_EQ(PcmBuffer::Create(EngineFormat(), 0), nullptr);
  auto buffer = PcmBuffer::Create(EngineFormat(), 480);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->FrameCapacity(), 480u);
  // A new buffer has room for 480 frames but a length of 0. Whoever fills it must also set the
  // length, because readers such as ConvertBlocks take FrameLength() frames and not the capacity.
  EXPECT_EQ(buffer->FrameLength(), 0u);
  EXPECT_TRUE(buffer->SetFrameLength(480));
  // One frame past the capacity is refused, and the refusal leaves the earlier length of 480 in
  // place, as the next check shows.
  EXPECT_FALSE(buffer->SetFrameLength(481));
  EXPECT_EQ(buffer->FrameLength(), 480u);
  ASSERT_NE(buffer->FloatChannelData()[0], nullptr);
  // Index 479 is the last of the 480 frames. The value is written through one call and read
  // through another, so both must reach the same storage.
  buffer->FloatChannelData()[0][479] = 0.5f;
  EXPECT_EQ(buffer->FloatChannelData()[0][479], 0.5f);
}

// Feeds `blocks` one QueuePlayback-style call each: the input once, then "no data now".
std::vector<float> ConvertBlocks(EngineConverter& converter, const std::vector<float>& signal,
                                 size_t block, double rate,
                                 std::vector<ConverterOutputStatus>* seen) {
  std::vector<float> out;
  for (size_t at = 0; at < signal.size(); at += block) {
    // The end is clamped to the signal, so the last block may be short: 1000 samples in blocks of
    // 400 give 400, 400 and 200.
    std::vector<float> part(
        signal.begin() + static_cast<ptrdiff_t>(at),
        signal.begin() + static_cast<ptrdiff_t>(std::min(at + block, signal.size())));
    auto input = BufferOf(part, rate);
    // The flag is reset for each block and set by the callback, so a block goes in once however
    // often the converter asks.
    bool given = false;
    while (true) {
      // The capacity is the block's length at 48 kHz, rounded up, plus one frame for a fraction
      // carried over from earlier blocks. 1600 frames at 16 kHz give 4800 + 1 = 4801; 800 frames
      // at 8001 Hz give 4799.4, so 4800 + 1 = 4801.
      auto output = PcmBuffer::Create(
          EngineFormat(), static_cast<uint32_t>(std::ceil(part.size() * 48000.0 / rate)) + 1);
      // The callback answers "no data now" after its one buffer and does not signal the end of the
      // stream. The converter may therefore keep a few frames inside for the next block, and the
      // result can be shorter than the signal's full length at 48 kHz.
      auto status = converter.Convert(
          *output, nullptr, [&](uint32_t, ConverterInputStatus* in) -> std::shared_ptr<PcmBuffer> {
            *in = given ? ConverterInputStatus::kNoDataNow : ConverterInputStatus::kHaveData;
            if (given) return nullptr;
            given = true;
            return input;
          });
      // The statuses are the caller's only sign of an error: kError ends this block's loop just as
      // running dry does, and the next block is fed all the same.
      if (seen) seen->push_back(status);
      const float* data = output->FloatChannelData()[0];
      out.insert(out.end(), data, data + output->FrameLength());
      // kHaveData means there may be more to fetch, so the loop asks again with a fresh output
      // buffer. Any other status ends the block.
      if (status != ConverterOutputStatus::kHaveData) break;
    }
  }
  return out;
}

TEST(EngineConverter, ConvertsATonePassedInBlocksAsOneTone) {
  WorldFile world(kTwoDevices);
  auto converter = EngineConverter::Create(EngineFormat(16000), EngineFormat());
  ASSERT_NE(converter, nullptr);
  converter->SetPrimeMethod(ConverterPrimeMethod::kNone);
  EXPECT_EQ(converter->PrimeMethod(), ConverterPrimeMethod::kNone);
  // One second of tone, fed below in ten blocks of 1600 samples. That gives nine joins at which a
  // converter that forgot its state would leave a seam.
  const std::vector<float> tone = Tone(16000, 440, 0.5, 16000);
  std::vector<ConverterOutputStatus> seen;
  std::vector<float> out = ConvertBlocks(*converter, tone, 1600, 16000, &seen);
  // Running dry is the normal end of each block here, so only kError is ruled out.
  for (auto status : seen) EXPECT_NE(status, ConverterOutputStatus::kError);
  // All but the filter's delay came out, and after the delay it is one clean 440 Hz tone: a sine
  // fitted over the whole middle matches it everywhere within a small error (a seam would not).
  ASSERT_GT(out.size(), 46000u);
  // One second in cannot give more than 48000 frames out. The lower bound leaves room for just
  // under 2000 frames held back.
  ASSERT_LE(out.size(), 48000u);
  // Sums for a least-squares fit of a * sine + b * cosine to the output. Fitting both terms
  // absorbs the filter's unknown delay as a phase, so the delay need not be known.
  double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
  // The 2000 frames at either end are left out, as the filter is still settling there. The bound
  // adds to i instead of subtracting from the unsigned size, which could wrap around on a short
  // output.
  for (size_t i = 2000; i + 2000 < out.size(); ++i) {
    const double s = std::sin(2 * M_PI * 440 * i / 48000.0);
    const double c = std::cos(2 * M_PI * 440 * i / 48000.0);
    ss += s * s;
    sc += s * c;
    cc += c * c;
    xs += out[i] * s;
    xc += out[i] * c;
  }
  // The two unknowns are solved by Cramer's rule. Over about 44000 samples, ss and cc are each
  // near 22000 and sc is near 0, so the determinant is near 22000 squared and the divisions are
  // stable.
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det;
  const double b = (xc * ss - xs * sc) / det;
  // The hypotenuse of a and b is the amplitude whatever the phase, so this checks the gain: 0.5 in
  // must give 0.495 to 0.505 out.
  EXPECT_NEAR(std::hypot(a, b), 0.5, 0.005);
  double worst = 0;
  for (size_t i = 2000; i + 2000 < out.size(); ++i) {
    const double expected =
        a * std::sin(2 * M_PI * 440 * i / 48000.0) + b * std::cos(2 * M_PI * 440 * i / 48000.0);
    // The largest error is kept, not the mean, because one bad frame at a join would vanish in an
    // average over tens of thousands.
    worst = std::max(worst, std::abs(out[i] - expected));
  }
  EXPECT_LT(worst, 0.01);
}

TEST(EngineConverter, EndOfStreamFlushesAndNoDataGivesInputRanDry) {
  WorldFile world(kTwoDevices);
  auto converter = EngineConverter::Create(EngineFormat(8000), EngineFormat());
  // The buffer is far larger than anything converted here, so a full output cannot be the reason a
  // call returns.
  auto output = PcmBuffer::Create(EngineFormat(), 100000);
  auto status = converter->Convert(
      *output, nullptr, [](uint32_t, ConverterInputStatus* in) -> std::shared_ptr<PcmBuffer> {
        *in = ConverterInputStatus::kNoDataNow;
        return nullptr;
      });
  EXPECT_EQ(status, ConverterOutputStatus::kInputRanDry);
  EXPECT_EQ(output->FrameLength(), 0u);
  // 8000 samples at 8 kHz are one second, so 48000 frames are due. The tolerance of 2 frames is
  // much tighter than for the block-fed streams, which may keep their tail.
  std::vector<float> all = To48k(Tone(8000, 300, 0.5, 8000), 8000);
  EXPECT_NEAR(static_cast<double>(all.size()), 48000.0, 2.0);  // the tail was flushed
  // Input in another format than the converter's is an error, not a crash.
  OSStatus error = noErr;
  // The buffer says 48 kHz while the converter was made for 8 kHz input.
  auto wrong = BufferOf(Tone(100, 300, 0.5), 48000);
  status = converter->Convert(*output, &error, [&](uint32_t, ConverterInputStatus* in) {
    *in = ConverterInputStatus::kHaveData;
    return wrong;
  });
  EXPECT_EQ(status, ConverterOutputStatus::kError);
  EXPECT_NE(error, noErr);
}

TEST(EngineConverter, ANewRateNeedsANewConverterThatStartsFresh) {
  WorldFile world(kTwoDevices);
  // A channel switching rates builds a converter per rate; each converts its own tone cleanly.
  for (double rate : {16000.0, 24000.0, 16000.0}) {
    // The converter is made inside the loop, so nothing carries over from the previous rate. 16
    // kHz comes twice to cover going back to a rate used before.
    auto converter = EngineConverter::Create(EngineFormat(rate), EngineFormat());
    ASSERT_NE(converter, nullptr);
    // Half a second of tone in five blocks of 100 ms, whatever the rate, so the same frame limits
    // around 24000 fit every pass.
    std::vector<float> out =
        ConvertBlocks(*converter, Tone(static_cast<size_t>(rate / 2), 500, 0.5, rate),
                      static_cast<size_t>(rate / 10), rate, nullptr);
    EXPECT_GT(out.size(), 23000u) << rate;
    EXPECT_LE(out.size(), 24000u) << rate;
    double peak = 0;
    // The first 2000 frames, about 42 ms, are skipped to let the filter settle. At 500 Hz a period
    // has 96 frames, so some frame lies within half a step of each crest and reads at least
    // 0.4997, well inside the tolerance.
    for (size_t i = 2000; i < out.size(); ++i) peak = std::max(peak, std::abs(double(out[i])));
    EXPECT_NEAR(peak, 0.5, 0.01) << rate;
  }
}

TEST(EngineConverter, HoldsBackOnlyAFewMillisecondsAtEveryRate) {
  WorldFile world(kTwoDevices);
  // What a stream of 100 ms blocks leaves inside the converter, after each block: the channel's
  // rates in a sweep over the whole range, its ends and the common rates.
  std::vector<int> rates = {8000, 8001, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 47999};
  // Steps of 97 Hz reach rates whose ratio to 48000 is awkward, such as 8097 Hz, where it reduces
  // only to 16000/2699. A converter tuned to the common rates could hold back more there.
  for (int rate = 8000; rate < 48000; rate += 97) rates.push_back(rate);
  for (int rate : rates) {
    auto converter = EngineConverter::Create(EngineFormat(rate), EngineFormat());
    ASSERT_NE(converter, nullptr);
    // The division drops the remainder: 8001 Hz gives 800 frames, slightly under 100 ms. The sums
    // below count the frames really fed, so this does not bias the result.
    const size_t block = static_cast<size_t>(rate / 10);
    // The same block is fed ten times. Its phase may jump at the joins, which does not matter
    // because only frame counts are measured.
    const std::vector<float> tone = Tone(block, 300, 0.5, rate);
    double fed = 0;
    double made = 0;
    for (int blocks = 1; blocks <= 10; ++blocks) {
      made += static_cast<double>(ConvertBlocks(*converter, tone, block, rate, nullptr).size());
      fed += static_cast<double>(block);
      // Time fed minus time produced, over the whole stream so far. At 16 kHz, 1600 frames in are
      // 100 ms; 4752 frames out would be 99 ms, leaving 1 ms held.
      const double held_ms = (fed / rate - made / 48000.0) * 1000.0;
      // Checked after each block, since a delay that grows with the stream could still look small
      // after the first one. 3 ms is 144 frames at 48 kHz.
      ASSERT_LE(held_ms, 3.0) << rate << " Hz after " << blocks << " blocks";
      // Slightly more out than in is allowed for rounding: 0.05 ms is 2.4 frames. Beyond that the
      // converter would be inventing audio.
      ASSERT_GE(held_ms, -0.05) << rate << " Hz after " << blocks << " blocks";
    }
  }
}

TEST(EngineFaults, EachSwitchFailsItsCall) {
  WorldFile world(R"({"devices": [
    {"uid": "mic", "input": {"channels": 1}}, {"uid": "speakers", "output": {}}],
    "faults": {"formatCreate": true, "engineConverterNew": true, "voiceProcessing": "nope",
               "inputBinding": 1, "outputBinding": 2, "engineStart": "stop"}})");
  // The same arguments make a format in the AudioFormat test, so the null comes from the switch.
  EXPECT_EQ(AudioFormat::Create(CommonFormat::kFloat32, 48000, 1, false), nullptr);
  // The format is constructed directly because Create is switched off in this world.
  auto rate = std::make_shared<const AudioFormat>(48000.0);
  EXPECT_EQ(EngineConverter::Create(rate, rate), nullptr);
  WiredEngine wired;  // connections take the format as given
  AudioEngine& engine = wired.engine;
  // A fault's value becomes the status returned: the text "nope" is the four-character code of
  // this constant, as "stop" is for the start below, and the plain numbers 1 and 2 come back
  // unchanged from the bindings.
  EXPECT_EQ(engine.GetInputNode()->SetVoiceProcessingEnabled(true),
            kAudioHardwareIllegalOperationError);
  EXPECT_FALSE(engine.GetInputNode()->IsVoiceProcessingEnabled());
  AudioDeviceID mic = DeviceForUid("mic");
  AudioDeviceID speakers = DeviceForUid("speakers");
  // Unit, element and device are all right here, as the binding test shows for the same call, so
  // the 1 can only be the injected status.
  EXPECT_EQ(AudioUnitSetProperty(engine.GetInputNode()->GetAudioUnit(),
                                 kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 1,
                                 &mic, sizeof mic),
            1);
  EXPECT_EQ(AudioUnitSetProperty(engine.GetOutputNode()->GetAudioUnit(),
                                 kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                                 &speakers, sizeof speakers),
            2);
  EXPECT_EQ(engine.Start(), kAudioHardwareNotRunningError);
  EXPECT_FALSE(engine.IsRunning());

  // The rewrite replaces the whole world, so the earlier faults are gone and a converter can be
  // made again. Only its Convert call now fails.
  world.Rewrite(R"({"devices": [{"uid": "speakers", "output": {}}],
    "faults": {"engineConverterConvert": "what"}})");
  auto converter = EngineConverter::Create(EngineFormat(16000), EngineFormat());
  ASSERT_NE(converter, nullptr);
  auto output = PcmBuffer::Create(EngineFormat(), 480);
  OSStatus error = noErr;
  EXPECT_EQ(converter->Convert(*output, &error, nullptr), ConverterOutputStatus::kError);
  EXPECT_EQ(error, kAudioHardwareUnspecifiedError);
}

TEST(AudioUnit, BindsOnlyTheRightElementToADeviceOfThatDirection) {
  WorldFile world(kTwoDevices);
  AudioEngine engine;
  AudioUnit input = engine.GetInputNode()->GetAudioUnit();
  AudioUnit output = engine.GetOutputNode()->GetAudioUnit();
  AudioDeviceID mic = DeviceForUid("mic");
  AudioDeviceID speakers = DeviceForUid("speakers");
  AudioDeviceID unknown = 9999;
  // The data pointer and its size are separate fields so that rows can pass a null device or a
  // wrong size.
  struct Case {
    AudioUnit unit;
    AudioUnitPropertyID id;
    AudioUnitScope scope;
    AudioUnitElement element;
    AudioDeviceID* device;
    UInt32 size;
    OSStatus expected;
  };
  // The first two rows are the valid bindings: element 1 of the input unit and element 0 of the
  // output unit. Each later row spoils one argument of a valid call, so its status belongs to that
  // argument. The size of 4 is that of an AudioDeviceID.
  const Case cases[] = {
      {input, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 1, &mic, 4, noErr},
      {output, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &speakers, 4,
       noErr},
      {input, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &mic, 4,
       kAudioUnitErr_InvalidElement},
      {output, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 1, &speakers, 4,
       kAudioUnitErr_InvalidElement},
      {input, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 1, &speakers, 4,
       kAudioHardwareBadDeviceError},
      {output, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &mic, 4,
       kAudioHardwareBadDeviceError},
      {input, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 1, &unknown, 4,
       kAudioHardwareBadDeviceError},
      {input, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Input, 1, &mic, 4,
       kAudioUnitErr_InvalidScope},
      {input, 1234, kAudioUnitScope_Global, 1, &mic, 4, kAudioUnitErr_InvalidProperty},
      {input, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 1, &mic, 2,
       kAudioUnitErr_InvalidPropertyValue},
      {input, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 1, nullptr, 4,
       kAudioUnitErr_InvalidPropertyValue},
      {nullptr, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 1, &mic, 4,
       kAudio_ParamError},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The index identifies the failing row, counted from 0: case 4 is the input unit given the
    // speakers.
    EXPECT_EQ(AudioUnitSetProperty(c.unit, c.id, c.scope, c.element, c.device, c.size), c.expected)
        << "case " << i;
  }
}

TEST(AudioEngineGraph, RefusesBadConnectionsSchedulingAndStarts) {
  WorldFile world(kTwoDevices);
  AudioEngine engine;
  auto format = EngineFormat();
  auto player = std::make_shared<PlayerNode>();
  auto stranger = std::make_shared<PlayerNode>();
  auto mixer = engine.MainMixerNode();
  // Starting an engine with nothing connected fails cleanly.
  EXPECT_EQ(engine.Start(), kAudioUnitErr_FailedInitialization);
  EXPECT_FALSE(engine.IsRunning());
  // A player must be attached, and connected, before it plays.
  EXPECT_EQ(engine.Connect(player, mixer, 0, 0, format), kAudioUnitErr_CannotDoInCurrentContext);
  // The buffer itself is fine; the refusal is about the player, which is not attached yet. The
  // same player refuses buffers for other reasons once it is connected further down.
  EXPECT_EQ(player->ScheduleBuffer(BufferOf(Tone(480, 440, 0.5)),
                                   PlayerCompletionType::kDataPlayedBack, nullptr),
            kAudioUnitErr_CannotDoInCurrentContext);
  EXPECT_EQ(engine.Attach(player), noErr);
  // A second attach is reported as an error and not quietly accepted.
  EXPECT_EQ(engine.Attach(player), kAudioUnitErr_CannotDoInCurrentContext);
  EXPECT_EQ(engine.Attach(nullptr), kAudioUnitErr_InvalidParameter);
  EXPECT_EQ(engine.Connect(player, mixer, 0, 0, EngineFormat(44100)),
            kAudioUnitErr_FormatNotSupported);
  // The two numbers are the source's bus and then the destination's. The player has no output bus
  // 1, and the mixer has no input bus 64.
  EXPECT_EQ(engine.Connect(player, mixer, 1, 0, format), kAudioUnitErr_InvalidElement);
  EXPECT_EQ(engine.Connect(player, mixer, 0, 64, format), kAudioUnitErr_InvalidElement);
  EXPECT_EQ(engine.Connect(player, mixer, 0, 0, nullptr), kAudioUnitErr_InvalidParameter);
  // The refused connections above took no bus: the mixer still offers its first one.
  EXPECT_EQ(mixer->NextAvailableInputBus(), 0u);
  EXPECT_EQ(engine.Connect(player, mixer, 0, mixer->NextAvailableInputBus(), format), noErr);
  EXPECT_EQ(mixer->NextAvailableInputBus(), 1u);
  // Connected twice: refused, the first connection stands.
  EXPECT_EQ(engine.Connect(player, mixer, 0, 1, format), kAudioUnitErr_CannotDoInCurrentContext);
  EXPECT_EQ(mixer->NextAvailableInputBus(), 1u);
  // A player is a source, so nothing can be connected into it.
  EXPECT_EQ(engine.Connect(mixer, player, 0, 0, format), kAudioUnitErr_CannotDoInCurrentContext);
  EXPECT_EQ(engine.Connect(mixer, engine.GetOutputNode(), 0, 0, format), noErr);
  EXPECT_EQ(engine.Connect(mixer, engine.GetOutputNode(), 0, 0, format),
            kAudioUnitErr_CannotDoInCurrentContext);
  // A buffer in another format than the connection's is refused.
  EXPECT_EQ(player->ScheduleBuffer(BufferOf(Tone(480, 440, 0.5, 16000), 16000),
                                   PlayerCompletionType::kDataPlayedBack, nullptr),
            kAudioUnitErr_FormatNotSupported);
  EXPECT_EQ(player->ScheduleBuffer(nullptr, PlayerCompletionType::kDataPlayedBack, nullptr),
            kAudioUnitErr_InvalidParameter);
  // Taps: only on bus 0 of the input node and the mixer, one at a time, of a sane size.
  TapRecorder recorder;
  // These arguments are accepted for the mixer below, so it is the player as a node that refuses
  // the tap.
  EXPECT_EQ(player->InstallTap(0, 480, format, recorder.Block()),
            kAudioUnitErr_CannotDoInCurrentContext);
  EXPECT_EQ(mixer->InstallTap(1, 480, format, recorder.Block()), kAudioUnitErr_InvalidElement);
  EXPECT_EQ(mixer->InstallTap(0, 0, format, recorder.Block()), kAudioUnitErr_InvalidParameter);
  EXPECT_EQ(mixer->InstallTap(0, 480, EngineFormat(16000), recorder.Block()),
            kAudioUnitErr_FormatNotSupported);
  EXPECT_EQ(mixer->InstallTap(0, 480, format, recorder.Block()), noErr);
  EXPECT_EQ(mixer->InstallTap(0, 480, format, recorder.Block()),
            kAudioUnitErr_CannotDoInCurrentContext);
  // Removing the tap frees the bus, so the next install succeeds where the one before it was
  // refused. That install also shows that a null format is accepted.
  mixer->RemoveTap(0);
  EXPECT_EQ(mixer->InstallTap(0, 480, nullptr, recorder.Block()), noErr);
}

TEST(AudioEngineGraph, StartFailsWithoutTheDevicesItNeeds) {
  // No output device at all; then an input tap with no microphone.
  WorldFile world(R"({"devices": [{"uid": "mic", "input": {}}]})");
  // The graph is already connected here, so the failures come from the devices and not from
  // missing connections as in the test above.
  WiredEngine wired;
  EXPECT_EQ(wired.engine.Start(), kAudioUnitErr_FailedInitialization);
  world.Rewrite(R"({"devices": [{"uid": "speakers", "output": {}}]})");
  TapRecorder recorder;
  // The tap installs even though the world has no microphone; the lack shows only at Start. It
  // must be in place, because an engine without an input tap starts with just an output device.
  ASSERT_EQ(wired.engine.GetInputNode()->InstallTap(0, 480, nullptr, recorder.Block()), noErr);
  EXPECT_EQ(wired.engine.Start(), kAudioUnitErr_FailedInitialization);
  // A malformed world: the machine is not running.
  RewriteBadly(world, "{");
  // A malformed world gives another status than a missing device, so the two causes can be told
  // apart.
  EXPECT_EQ(wired.engine.Start(), kAudioHardwareNotRunningError);
}

TEST(InputNode, KeepsItsSettingsAndDucksOnlyFromVersion14) {
  WorldFile world(R"({"devices": [{"uid": "mic", "input": {}}, {"uid": "out", "output": {}}],
                      "osVersion": "14.0.0"})");
  AudioEngine engine;
  auto input = engine.GetInputNode();
  EXPECT_EQ(input->SetVoiceProcessingEnabled(true), noErr);
  EXPECT_TRUE(input->IsVoiceProcessingEnabled());
  input->SetVoiceProcessingBypassed(true);
  EXPECT_TRUE(input->IsVoiceProcessingBypassed());
  input->SetVoiceProcessingAGCEnabled(false);
  EXPECT_FALSE(input->IsVoiceProcessingAGCEnabled());
  input->SetVoiceProcessingOtherAudioDuckingConfiguration({true, DuckingLevel::kMin});
  auto config = input->VoiceProcessingOtherAudioDuckingConfiguration();
  EXPECT_TRUE(config.enableAdvancedDucking);
  EXPECT_EQ(config.duckingLevel, DuckingLevel::kMin);
  // The node is kept and only the version drops. The getter must look at the version on each call:
  // it now reports the defaults, although advanced ducking was set a moment ago.
  world.Rewrite(R"({"devices": [{"uid": "mic", "input": {}}, {"uid": "out", "output": {}}],
                    "osVersion": "13.6.0"})");
  config = input->VoiceProcessingOtherAudioDuckingConfiguration();
  EXPECT_FALSE(config.enableAdvancedDucking);
  EXPECT_EQ(config.duckingLevel, DuckingLevel::kDefault);
  [[maybe_unused]] AutoreleaseScope scope;  // exists, and does nothing here
}

TEST(WorldEcho, BadEchoesMakeTheWorldMalformed) {
  WorldFile world(kTwoDevices);
  // Four samples over two channels make two stereo frames, a readable file that fails only for not
  // being mono. The mono room.wav serves the valid echo at the end.
  WriteWav(world.dir() + "/stereo.wav", {0.5f, 0.5f, 0.25f, 0.25f}, 48000, 2);
  WriteWav(world.dir() + "/room.wav", {1.0f, 0.5f}, 48000, 1);
  // The text stops right after the echo key. Each case supplies the echo object, and the closing
  // brackets added later end the microphone, the device list and the world.
  const std::string devices = R"({"devices": [{"uid": "speakers", "output": {}},
      {"uid": "mic", "input": {}, "echo": )";
  struct Case {
    const char* echo;
    const char* problem;
  };
  // Each row names a piece of the message expected on stderr. The first two differ in kind: one
  // source does not exist, the other exists but has no output to echo.
  const Case cases[] = {
      {R"({"from": "nowhere"})", "echo.from"},
      {R"({"from": "mic"})", "echo.from"},
      {R"({"delayMs": 10})", "missing key \"from\""},
      {R"({"from": "speakers", "delayMs": -1})", "delayMs"},
      {R"({"from": "speakers", "gain": -0.5})", "gain"},
      {R"({"from": "speakers", "room": "missing.wav"})", "cannot read"},
      {R"({"from": "speakers", "room": "stereo.wav"})", "not mono"},
      {R"({"from": "speakers", "size": 1})", "unknown key"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    RewriteBadly(world, devices + c.echo + "}]}");
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(c.problem), std::string::npos) << c.echo << ": " << said;
    AudioObjectID none = 0;
    // The speakers entry is valid in each row, yet the default output cannot be read: one bad echo
    // takes down the whole world and not just its microphone.
    EXPECT_EQ(Read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, none),
              kAudioHardwareNotRunningError);
  }
  // A single good rewrite brings the world back after the malformed ones, and the default output
  // can be read again.
  world.Rewrite(devices +
                R"({"from": "speakers", "delayMs": 40, "gain": 0.5, "room": "room.wav"}}]})");
  AudioObjectID output = 0;
  EXPECT_EQ(Read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, output),
            noErr);
  ::testing::internal::CaptureStderr();
  RewriteBadly(world, R"({"voiceProcessing": {"model": "perfect"}})");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("voiceProcessing.model"),
            std::string::npos);
}

}  // namespace
}  // namespace kestrune::platform::test
