// IO cycles run while other threads change volumes, mutes, clients and the sample rate: a
// read must return either silence or the frame written for exactly that sample time.
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include "DriverFixture.h"

namespace {

constexpr UInt32 kWriter = 1;
constexpr UInt32 kFrames = 512;

// The right channel over the left encodes the sample time modulo 997; a volume scales both
// channels alike and keeps the ratio.
Float32 RatioFor(std::uint64_t sampleTime) {
  // Neighbouring times differ by 0.001 in ratio, ten times the reader's tolerance. A frame one lap
  // of 65536 old is off by 731 modulo 997, so stale data is caught too.
  return 1.0f + static_cast<Float32>(sampleTime % 997) / 1000.0f;
}

class IoStressTest : public DriverTest {
 protected:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> writtenUpTo_{0};
  std::atomic<std::uint64_t> tornFrames_{0};
  std::atomic<std::uint64_t> soundFrames_{0};

  void WriterLoop() {
    std::vector<Float32> buffer(2 * kFrames);
    AudioServerPlugInIOCycleInfo cycle{};
    std::uint64_t base = 0;
    while (!stop_.load()) {
      for (UInt32 n = 0; n < kFrames; ++n) {
        buffer[2 * n] = 0.5f;
        buffer[2 * n + 1] = 0.5f * RatioFor(base + n);
      }
      cycle.mOutputTime.mSampleTime = static_cast<Float64>(base);
      Table().DoIOOperation(driver_, 2, 4, kWriter, kAudioServerPlugInIOOperationWriteMix, kFrames,
                            &cycle, buffer.data(), nullptr);
      base += kFrames;
      // Published after the call returns, so readers aim at blocks whose write has finished.
      writtenUpTo_.store(base);
    }
  }

  void ReaderLoop(UInt32 clientId, unsigned seed) {
    std::mt19937 random(seed);
    // The lag can exceed the ring's 65536 frames, so some reads ask for frames already
    // overwritten, which must come back as silence.
    std::uniform_int_distribution<std::uint64_t> lag(0, 70000);
    std::vector<Float32> buffer(2 * kFrames);
    AudioServerPlugInIOCycleInfo cycle{};
    while (!stop_.load()) {
      const std::uint64_t written = writtenUpTo_.load();
      const std::uint64_t back = lag(random) + kFrames;
      // Early on the difference would be negative and wrap, as both values are unsigned.
      if (written < back) continue;
      const std::uint64_t base = written - back;
      cycle.mInputTime.mSampleTime = static_cast<Float64>(base);
      Table().DoIOOperation(driver_, 2, 3, clientId, kAudioServerPlugInIOOperationReadInput,
                            kFrames, &cycle, buffer.data(), nullptr);
      for (UInt32 n = 0; n < kFrames; ++n) {
        const Float32 left = buffer[2 * n];
        const Float32 right = buffer[2 * n + 1];
        if (left == 0.0f && right == 0.0f) continue;
        // left is tested first to keep a zero out of the division; a frame silent in just one
        // channel counts as torn.
        const bool sound = left > 0.0f && std::fabs(right / left - RatioFor(base + n)) < 1e-4f;
        (sound ? soundFrames_ : tornFrames_).fetch_add(1);
      }
    }
  }

  void ControlLoop() {
    std::mt19937 random(7);
    std::uniform_real_distribution<Float32> level(0.0f, 1.0f);
    UInt32 round = 0;
    while (!stop_.load()) {
      ++round;
      Set(5, kAudioLevelControlPropertyScalarValue, level(random));
      Set(7, kAudioLevelControlPropertyDecibelValue, -30.0f * level(random));
      Set(6, kAudioBooleanControlPropertyValue, UInt32{round % 7 == 0});
      Set(8, kAudioBooleanControlPropertyValue, UInt32{round % 11 == 0});
      // Ids 10 to 17 keep clear of the writer's id 1, so its start is not stopped or removed here.
      const UInt32 client = 10 + round % 8;
      AddClient(client, static_cast<pid_t>(500 + client),
                round % 2 ? "app.kestrune.helper" : "com.example.reader");
      Table().StartIO(driver_, 2, client);
      GetU32(2, kExternalReader, kAudioObjectPropertyScopeInput, 1);
      if (round % 3 == 0) Table().StopIO(driver_, 2, client);
      if (round % 5 == 0) RemoveClient(client);
      // Round 40 sets 44100 and round 80 sets 48000, so the rate keeps switching.
      if (round % 40 == 0) {
        Set(2, kAudioDevicePropertyNominalSampleRate, round % 80 ? 44100.0 : 48000.0);
      }
      if (round % 60 == 0) {
        Table().PerformDeviceConfigurationChange(driver_, 2, 0x10000BB80, nullptr);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  void ClockLoop() {
    UInt64 lastSeed = 0;
    while (!stop_.load()) {
      Float64 sampleTime = -1;
      UInt64 hostTime = 0;
      UInt64 seed = 0;
      // ASSERT_EQ returns from this function alone, so a failure ends just the clock thread.
      ASSERT_EQ(Table().GetZeroTimeStamp(driver_, 2, 0, &sampleTime, &hostTime, &seed), 0);
      EXPECT_GE(sampleTime, 0.0);
      EXPECT_EQ(std::fmod(sampleTime, 16384.0), 0.0);
      EXPECT_GE(seed, lastSeed);
      lastSeed = seed;
    }
  }
};

TEST_F(IoStressTest, NoTornFrameWhileEverythingElseChanges) {
  AttachHost(false);  // rate sets apply at once: ring clears and re-anchors under the IO
  AddClient(kWriter, 100, "com.github.Electron");
  ASSERT_EQ(Table().StartIO(driver_, 2, kWriter), 0);

  std::vector<std::thread> threads;
  threads.emplace_back([this] { WriterLoop(); });
  threads.emplace_back([this] { ReaderLoop(kWriter, 1); });
  threads.emplace_back([this] { ReaderLoop(0, 2); });
  threads.emplace_back([this] { ControlLoop(); });
  threads.emplace_back([this] { ClockLoop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop_.store(true);
  // Joining comes before the counters are read, and a std::thread still joinable at destruction
  // would end the program.
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(tornFrames_.load(), 0u);
  EXPECT_GT(soundFrames_.load(), 0u);  // the readers did meet written frames
}

}  // namespace
