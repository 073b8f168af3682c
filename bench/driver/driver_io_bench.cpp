// The driver's IO path beside a plain memcpy of the same bytes: a 512-frame 'rite' and 'read'
// (by a trusted client and by an outside client, which also reads the host clock), and one
// zero time stamp.
//
// Each iteration times a batch of IO calls and, in turn, the same number of 4 KiB memcpys: into
// a ring-sized buffer at advancing places (meeting the caches as the driver's 1 MiB ring does)
// and into one buffer that stays hot. The counters give nanoseconds per frame of each and the
// IO path's ratio to each copy, all from the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "DriverInterface.h"
#include "DriverState.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr UInt32 kFrames = 512;
constexpr int kBatch = 32;
constexpr UInt32 kTrusted = 1;
constexpr UInt32 kOutsider = 2;

// A running driver with one trusted and one outside client, and a cycle's buffers.
struct Rig {
  AudioServerPlugInDriverRef driver;
  AudioServerPlugInIOCycleInfo cycle{};
  std::vector<float> buffer = std::vector<float>(2 * kFrames);

  Rig() {
    driver = static_cast<AudioServerPlugInDriverRef>(
        KestruneAudioPlugIn_Create(nullptr, kAudioServerPlugInTypeUUID));
    AddClient(kTrusted, "app.kestrune.host");
    AddClient(kOutsider, "com.example.meeting");
    (*driver)->StartIO(driver, 2, kTrusted);
    (*driver)->StartIO(driver, 2, kOutsider);
    for (UInt32 n = 0; n < 2 * kFrames; ++n) buffer[n] = 0.25f * std::sin(0.01f * n);
  }
  ~Rig() { (*driver)->Release(driver); }

  void AddClient(UInt32 id, const char* bundleId) {
    CFStringRef name = CFStringCreateWithCString(nullptr, bundleId, kCFStringEncodingUTF8);
    const AudioServerPlugInClientInfo info{id, 100 + static_cast<pid_t>(id), true, name};
    (*driver)->AddDeviceClient(driver, 2, &info);
    CFRelease(name);
  }

  void WriteMix() {
    (*driver)->DoIOOperation(driver, 2, 4, kTrusted, kAudioServerPlugInIOOperationWriteMix, kFrames,
                             &cycle, buffer.data(), nullptr);
    // Along the time line, wrapping well before the sample times get large.
    const Float64 next = cycle.mOutputTime.mSampleTime + kFrames;
    cycle.mOutputTime.mSampleTime = next < 1e9 ? next : 0;
  }

  void ReadInput(UInt32 client) {
    (*driver)->DoIOOperation(driver, 2, 3, client, kAudioServerPlugInIOOperationReadInput, kFrames,
                             &cycle, buffer.data(), nullptr);
    // Round the ring, so that every read meets written frames.
    const Float64 next = cycle.mInputTime.mSampleTime + kFrames;
    cycle.mInputTime.mSampleTime = next < kRingFrameCount ? next : 0;
  }
};

// The two copies the IO path is measured against.
struct Copies {
  std::vector<float> from = std::vector<float>(2 * kFrames, 0.25f);
  std::vector<float> hot = std::vector<float>(2 * kFrames);
  std::vector<float> ring = std::vector<float>(2 * static_cast<std::size_t>(kRingFrameCount));
  std::size_t at = 0;

  void IntoRing() {
    std::memcpy(ring.data() + 2 * at, from.data(), from.size() * sizeof(float));
    benchmark::ClobberMemory();
    at = (at + kFrames) % kRingFrameCount;
  }
  void IntoHot() {
    std::memcpy(hot.data(), from.data(), from.size() * sizeof(float));
    benchmark::ClobberMemory();
  }
};

template <typename F>
Clock::duration TimeBatch(F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < kBatch; ++i) f();
  return Clock::now() - start;
}

template <typename Io>
void SideBySide(benchmark::State& state, Io&& io) {
  Copies copies;
  Clock::duration ioTime{}, ringTime{}, hotTime{};
  int turn = 0;
  for (auto _ : state) {
    // Rotate the order so that none of the three always runs right after another.
    for (int step = 0; step < 3; ++step) {
      switch ((turn + step) % 3) {
        case 0:
          ioTime += TimeBatch(io);
          break;
        case 1:
          ringTime += TimeBatch([&] { copies.IntoRing(); });
          break;
        default:
          hotTime += TimeBatch([&] { copies.IntoHot(); });
          break;
      }
    }
    ++turn;
  }
  const double frames = static_cast<double>(state.iterations()) * kBatch * kFrames;
  const auto perFrame = [&](Clock::duration d) {
    return std::chrono::duration<double, std::nano>(d).count() / frames;
  };
  state.counters["io_ns"] = perFrame(ioTime);
  state.counters["ring_copy_ns"] = perFrame(ringTime);
  state.counters["hot_copy_ns"] = perFrame(hotTime);
  state.counters["x_ring_copy"] = perFrame(ioTime) / perFrame(ringTime);
  state.counters["x_hot_copy"] = perFrame(ioTime) / perFrame(hotTime);
}

void BM_WriteMix(benchmark::State& state) {
  Rig rig;
  SideBySide(state, [&] { rig.WriteMix(); });
}
BENCHMARK(BM_WriteMix);

void ReadInput(benchmark::State& state, UInt32 client) {
  Rig rig;
  for (UInt32 lap = 0; lap < kRingFrameCount / kFrames; ++lap) rig.WriteMix();
  SideBySide(state, [&] { rig.ReadInput(client); });
}

void BM_ReadInputTrusted(benchmark::State& state) {
  ReadInput(state, kTrusted);
}
BENCHMARK(BM_ReadInputTrusted);

void BM_ReadInputOutsider(benchmark::State& state) {
  ReadInput(state, kOutsider);
}
BENCHMARK(BM_ReadInputOutsider);

void BM_GetZeroTimeStamp(benchmark::State& state) {
  Rig rig;
  Float64 sampleTime = 0;
  UInt64 hostTime = 0;
  UInt64 seed = 0;
  for (auto _ : state) {
    (*rig.driver)->GetZeroTimeStamp(rig.driver, 2, kTrusted, &sampleTime, &hostTime, &seed);
    benchmark::DoNotOptimize(sampleTime);
    benchmark::DoNotOptimize(hostTime);
  }
}
BENCHMARK(BM_GetZeroTimeStamp);

}  // namespace

BENCHMARK_MAIN();
