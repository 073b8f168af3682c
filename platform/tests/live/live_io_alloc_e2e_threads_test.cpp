// The live machine's audio paths allocate nothing once they run steadily, counted on the device's
// audio thread (the IOProcs' own): a device paced by its playback stream (the speakers), one
// paced by its record stream (the microphone), and an aggregate device around a tap, whose mixed
// cycles come from libpulse's thread.
#include <CoreAudio/AudioHardware.h>
#include <gtest/gtest.h>
#include <kestrune_platform/tap_description.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "aggregate_description.h"
#include "counting_allocator.h"
#include "live_world.h"
#include "private_pulse_server.h"
#include "world_fixture.h"

namespace kestrune::platform {
namespace {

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
  AudioObjectID tap = 0;
  ASSERT_EQ(AudioHardwareCreateProcessTap(description.native(), &tap), noErr);
  CFDictionaryRef aggregate_description = testing::AggregateDescription(description);
  AudioObjectID aggregate = 0;
  ASSERT_EQ(AudioHardwareCreateAggregateDevice(aggregate_description, &aggregate), noErr);
  CFRelease(aggregate_description);
  ExpectSteadyCycles(aggregate, true);
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(aggregate), noErr);
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), noErr);
}

}  // namespace
}  // namespace kestrune::platform
