// The live machine's audio paths allocate nothing once they run steadily, counted on the device's
// audio thread (the IOProcs' own): a device paced by its playback stream (the speakers), one
// paced by its record stream (the microphone), and an aggregate device around a tap, whose mixed
// cycles come from libpulse's thread.
#include <CoreAudio/AudioHardware.h>
#include <gtest/gtest.h>
#include <kestrune_platform/tap_description.h>

#include <array>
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
using kestrune::testing::ThreadAllocations;
using test::DeviceForUid;
using test::Listed;
using test::LiveWorldFile;
using test::WaitUntil;

// The audio thread's allocation count at each of the first kCalls calls; the first kWarm may
// allocate (the run's buffers growing to their size), none after them.
struct AudioThreadCounts {
  static constexpr int kWarm = 20;
  static constexpr int kCalls = 100;
  std::atomic<int> taken{0};
  std::array<long, kCalls> counts{};
  std::atomic<int> heard{0};  // calls whose input was not silent

  static OSStatus Proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                       const AudioTimeStamp*, AudioBufferList* output, const AudioTimeStamp*,
                       void* data) {
    auto* self = static_cast<AudioThreadCounts*>(data);
    for (UInt32 b = 0; input != nullptr && b < input->mNumberBuffers; ++b) {
      const auto* in = static_cast<const float*>(input->mBuffers[b].mData);
      for (UInt32 i = 0; i < input->mBuffers[b].mDataByteSize / sizeof(float); ++i)
        if (in[i] != 0.0f) {
          self->heard.fetch_add(1);
          break;
        }
    }
    for (UInt32 b = 0; b < output->mNumberBuffers; ++b) {
      auto* out = static_cast<float*>(output->mBuffers[b].mData);
      for (UInt32 i = 0; i < output->mBuffers[b].mDataByteSize / sizeof(float); ++i)
        out[i] = 0.125f;
    }
    const int call = self->taken.load();
    if (call < kCalls) {
      self->counts[call] = ThreadAllocations();
      self->taken.store(call + 1);
    }
    return noErr;
  }
  long Steady() const { return counts[kCalls - 1] - counts[kWarm]; }
};

// Runs an IOProc on `device` until it has counted all its calls.
void ExpectSteadyCycles(AudioObjectID device, bool hears) {
  AudioThreadCounts counts;
  AudioDeviceIOProcID id = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(device, &AudioThreadCounts::Proc, &counts, &id), noErr);
  ASSERT_EQ(AudioDeviceStart(device, id), noErr);
  EXPECT_TRUE(WaitUntil([&] { return counts.taken.load() >= AudioThreadCounts::kCalls; }));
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
