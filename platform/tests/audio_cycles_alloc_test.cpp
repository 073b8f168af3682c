// The simulated machine's audio paths allocate nothing once they run steadily: a device's cycles
// (its endpoint's signal, echo, recording and the processes it plays included), an aggregate
// device's cycles around a process tap, and an engine's cycle with its taps' blocks. Counted on
// the audio thread itself, since the program's other threads go on meanwhile. Also the engine's
// voice processor while its reference delay moves, which only the live machine's measured echo
// delay makes it do.
#include <CoreAudio/AudioHardware.h>
#include <gtest/gtest.h>
#include <kestrune_platform/tap_description.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "aggregate_description.h"
#include "counting_allocator.h"
#include "engine/voice_processor.h"
#include "engine_cycle_counts.h"
#include "engine_fixture.h"
#include "world_fixture.h"

namespace kestrune::platform::test {
namespace {

using AudioThreadCounts = kestrune::testing::ThreadAllocationCounts;

OSStatus CountingIoProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                        const AudioTimeStamp*, AudioBufferList* output, const AudioTimeStamp*,
                        void* data) {
  for (UInt32 b = 0; b < output->mNumberBuffers; ++b) {
    auto* samples = static_cast<float*>(output->mBuffers[b].mData);
    for (UInt32 i = 0; i < output->mBuffers[b].mDataByteSize / sizeof(float); ++i)
      samples[i] = 0.125f;
  }
  static_cast<AudioThreadCounts*>(data)->Take();
  return noErr;
}

// Runs `device` with two counting IOProcs until both have counted all their calls.
void ExpectSteadyCycles(AudioObjectID device) {
  AudioThreadCounts first;
  AudioThreadCounts second;
  AudioDeviceIOProcID first_id = nullptr;
  AudioDeviceIOProcID second_id = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(device, CountingIoProc, &first, &first_id), noErr);
  ASSERT_EQ(AudioDeviceCreateIOProcID(device, CountingIoProc, &second, &second_id), noErr);
  ASSERT_EQ(AudioDeviceStart(device, first_id), noErr);
  ASSERT_EQ(AudioDeviceStart(device, second_id), noErr);
  EXPECT_TRUE(WaitFor([&] { return first.Complete() && second.Complete(); }));
  EXPECT_EQ(AudioDeviceStop(device, first_id), noErr);
  EXPECT_EQ(AudioDeviceStop(device, second_id), noErr);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(device, first_id), noErr);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(device, second_id), noErr);
  EXPECT_EQ(first.Steady(), 0);
  EXPECT_EQ(second.Steady(), 0);
}

// Waits until the machine lists `pid` as playing audio, so the cycles counted play it throughout.
bool Listed(pid_t pid) {
  AudioObjectPropertyAddress address = Address(kAudioHardwarePropertyTranslatePIDToProcessObject);
  return WaitFor([&] {
    AudioObjectID object = 0;
    UInt32 size = sizeof object;
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof pid, &pid, &size,
                               &object);
    return object != 0;
  });
}

std::string ProcessPlaying(pid_t pid, double value) {
  return R"({"pid": )" + std::to_string(pid) + R"(, "plays": {"type": "constant", "value": )" +
         std::to_string(value) + "}}";
}

TEST(AudioCyclesAllocate, NothingInADevicesSteadyCycles) {
  ChildProcess a;
  ChildProcess b;
  // A device that hears a signal and the echo of what it plays, records its output, and plays
  // what two processes play.
  WorldFile world(R"({"devices": [{"uid": "box", "input": {"channels": 2},
      "output": {"channels": 2, "layout": "separate"}, "record": "played.wav",
      "signal": {"type": "sine", "frequency": 440},
      "echo": {"from": "box", "delayMs": 30, "gain": 0.5}}],
      "processes": [)" +
                  ProcessPlaying(a.pid(), 0.125) + ", " + ProcessPlaying(b.pid(), 0.25) + "]}");
  ASSERT_TRUE(Listed(a.pid()) && Listed(b.pid()));
  ExpectSteadyCycles(DeviceForUid("box"));
  EXPECT_FALSE(ReadWav(world.dir() + "/played.wav").empty());
}

TEST(AudioCyclesAllocate, NothingInAnAggregateDevicesSteadyCycles) {
  ChildProcess a;
  ChildProcess b;
  WorldFile world(R"({"devices": [{"uid": "out", "output": {"channels": 2}}], "processes": [)" +
                  ProcessPlaying(a.pid(), 0.125) + ", " + ProcessPlaying(b.pid(), 0.25) + "]}");
  ASSERT_TRUE(Listed(a.pid()) && Listed(b.pid()));
  TapDescription description = TapDescription::ExcludingProcesses({}, CFSTR("out"), 0);
  testing::Tapped tapped(description);
  ASSERT_TRUE(tapped.Made());
  ExpectSteadyCycles(tapped.aggregate);
}

TEST(AudioCyclesAllocate, NothingInAnEnginesSteadyCyclesAndTapBlocks) {
  WorldFile world(R"({"devices": [
      {"uid": "speakers", "output": {"channels": 2}, "record": "played.wav"},
      {"uid": "mic", "input": {"channels": 1}, "signal": {"type": "noise", "amplitude": 0.1},
       "echo": {"from": "speakers", "delayMs": 40, "gain": 0.5}}]})");
  // Buffers played to their end within the cycles counted, with their handlers.
  EngineCycleCounts counts;
  RunCountedEngine(counts, 8, std::chrono::seconds(10));
  EXPECT_EQ(counts.heard.Steady(), 0);
  EXPECT_EQ(counts.mixed.Steady(), 0);
  EXPECT_GE(counts.completed.load(), 2);
}

// The live machine's engine holds its canceller's reference back by the echo delay its streams
// report, and sets that delay anew on its render thread whenever the report settles elsewhere:
// moving it, up to the most it holds and beyond, takes nothing from the allocator.
TEST(AudioCyclesAllocate, NothingWhenAVoiceProcessorsReferenceDelayMoves) {
  std::unique_ptr<engine::VoiceProcessor> voice = engine::VoiceProcessor::Create({});
  ASSERT_NE(voice, nullptr);
  const std::vector<float> mix = Tone(480, 500, 0.5);
  const std::vector<float> microphone = Tone(480, 700, 0.2);
  const std::vector<float> echo(480, 0.0f);
  std::vector<float> out;
  out.reserve(4800);
  const auto cycles = [&](int count) {
    for (int i = 0; i < count; ++i) {
      out.clear();
      voice->Process(mix.data(), microphone.data(), echo.data(), 480, false, out);
    }
  };
  cycles(AudioThreadCounts::kWarm);
  constexpr uint32_t kMost = engine::VoiceProcessor::kMostReferenceDelay;
  const long before = kestrune::testing::ThreadAllocations();
  for (uint32_t delay : {33600u, 4800u, 0u, kMost, 24000u, kMost + 48000u}) {
    voice->SetReferenceDelay(delay);
    EXPECT_EQ(voice->ReferenceDelay(), std::min(delay, kMost));
    cycles(10);
  }
  EXPECT_EQ(kestrune::testing::ThreadAllocations() - before, 0);
}

}  // namespace
}  // namespace kestrune::platform::test
