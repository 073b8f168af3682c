// The live machine's audio paths allocate nothing once they run steadily, counted on the device's
// audio thread (the IOProcs' own): a device paced by its playback stream (the speakers), one
// paced by its record stream (the microphone), and an aggregate device around a tap, whose mixed
// cycles come from libpulse's thread; and an engine's cycle with its taps' blocks, counted on the
// thread its render runs on (its record stream's IO thread).
#include <CoreAudio/AudioHardware.h>
#include <gtest/gtest.h>
#include <kestrune_platform/tap_description.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "aggregate_description.h"
#include "counting_allocator.h"
#include "engine_cycle_counts.h"
#include "live_world.h"
#include "private_pulse_server.h"
#include "world_fixture.h"

namespace kestrune::platform {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::ChildProcess;
using kestrune::testing::PrivatePulseServer;
using test::DeviceForUid;
using test::Listed;
using test::LiveWorldFile;
using test::WaitUntil;

// An IOProc that counts its thread's allocations (the device's audio thread) and the calls whose
// input was not silent.
struct AudioThreadCounts : kestrune::testing::ThreadAllocationCounts {
  std::atomic<int> heard{0};

  static OSStatus Proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                       const AudioTimeStamp*, AudioBufferList* output, const AudioTimeStamp*,
                       void* data) {
    auto* self = static_cast<AudioThreadCounts*>(data);
    for (UInt32 b = 0; input != nullptr && b < input->mNumberBuffers; ++b) {
      const auto* in = static_cast<const float*>(input->mBuffers[b].mData);
      const UInt32 count = input->mBuffers[b].mDataByteSize / sizeof(float);
      if (std::any_of(in, in + count, [](float v) { return v != 0.0f; })) self->heard.fetch_add(1);
    }
    for (UInt32 b = 0; b < output->mNumberBuffers; ++b) {
      auto* out = static_cast<float*>(output->mBuffers[b].mData);
      std::fill_n(out, output->mBuffers[b].mDataByteSize / sizeof(float), 0.125f);
    }
    self->Take();
    return noErr;
  }
};

// Runs an IOProc on `device` until it has counted all its calls.
void ExpectSteadyCycles(AudioObjectID device, bool hears) {
  AudioThreadCounts counts;
  AudioDeviceIOProcID id = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(device, &AudioThreadCounts::Proc, &counts, &id), noErr);
  ASSERT_EQ(AudioDeviceStart(device, id), noErr);
  EXPECT_TRUE(WaitUntil([&] { return counts.Complete(); }));
  EXPECT_EQ(AudioDeviceStop(device, id), noErr);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(device, id), noErr);
  EXPECT_EQ(counts.Steady(), 0);
  if (hears) {
    EXPECT_GT(counts.heard.load(), AudioThreadCounts::kWarm) << "its input came through";
  }
}

class LiveIoAllocations : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WaitUntil([] { return Listed("speakers"); }));
  }
  PrivatePulseServer server;
  LiveWorldFile world{server.server()};
  // Noise on the speakers, which the microphone and a tap of the speakers hear.
  ChildProcess player{{"pacat", "--server=" + server.server(), "--device=speakers",
                       "--format=s16le", "--rate=48000", "--channels=2", "/dev/urandom"}};
};

TEST_F(LiveIoAllocations, NothingInTheSteadyCyclesOfADeviceOfEitherPacing) {
  ExpectSteadyCycles(DeviceForUid("speakers"), false);
  ExpectSteadyCycles(DeviceForUid("mic"), true);
}

TEST_F(LiveIoAllocations, NothingInTheSteadyCyclesOfAnAggregateDeviceAroundATap) {
  TapDescription description = TapDescription::ExcludingProcesses({}, CFSTR("speakers"), 0);
  testing::Tapped tapped(description);
  ASSERT_TRUE(tapped.Made());
  ExpectSteadyCycles(tapped.aggregate, true);
}

// The engine on the live machine, as on the simulated one: voice processing on, a player playing
// and a tap on the input node and on the main mixer. Its render, the taps' blocks and the players'
// completions all run on the thread of its microphone's record stream, so counting in the blocks
// counts every cycle between them.
TEST_F(LiveIoAllocations, NothingInAnEnginesSteadyCyclesAndTapBlocks) {
  // Buffers played to their end all through the cycles counted (a tap block comes every 100 ms,
  // so the counts span eight seconds), with their handlers; the microphone hears the pacat noise
  // on the speakers.
  test::EngineCycleCounts counts;
  test::RunCountedEngine(counts, 48, 30s);
  EXPECT_EQ(counts.heard.Steady(), 0) << "the engine's render thread, from the microphone's tap";
  EXPECT_EQ(counts.mixed.Steady(), 0) << "the engine's render thread, from the mix's tap";
  EXPECT_GT(counts.audible.load(), kestrune::testing::ThreadAllocationCounts::kWarm)
      << "the microphone came through";
  EXPECT_GE(counts.completed.load(), 2);
}

}  // namespace
}  // namespace kestrune::platform
