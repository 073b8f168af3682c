// The driver's IO path beside a plain memcpy of the same bytes: a 512-frame 'rite' and 'read'
// (by a trusted client and by an outside client, which also reads the host clock), and one
// zero time stamp. Figures are nanoseconds per frame (per call for the time stamp).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "DriverInterface.h"
#include "DriverState.h"

namespace {

constexpr UInt32 kFrames = 512;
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

  // Advances one cycle along the time line, wrapping well before the ring's reach matters.
  void NextCycle() {
    const Float64 next = cycle.mOutputTime.mSampleTime + kFrames;
    cycle.mOutputTime.mSampleTime = next < 1e9 ? next : 0;
    cycle.mInputTime.mSampleTime = cycle.mOutputTime.mSampleTime;
  }
};

// Seconds per frame, shown with its unit prefix (n = nanoseconds).
void PerFrame(benchmark::State& state) {
  state.counters["per_frame"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrames,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<float> from(2 * kFrames, 0.25f);
  std::vector<float> to(2 * kFrames);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size() * sizeof(float));
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  PerFrame(state);
}
BENCHMARK(BM_Memcpy);

// The same copy into a ring-sized buffer at advancing positions, so that it meets the caches as
// the ring does (the driver's frames and tags together span 1 MiB).
void BM_MemcpyIntoRing(benchmark::State& state) {
  std::vector<float> from(2 * kFrames, 0.25f);
  std::vector<float> ring(2 * static_cast<std::size_t>(kRingFrameCount));
  std::size_t at = 0;
  for (auto _ : state) {
    std::memcpy(ring.data() + 2 * at, from.data(), from.size() * sizeof(float));
    benchmark::DoNotOptimize(ring.data());
    benchmark::ClobberMemory();
    at = (at + kFrames) % kRingFrameCount;
  }
  PerFrame(state);
}
BENCHMARK(BM_MemcpyIntoRing);

void BM_WriteMix(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    (*rig.driver)
        ->DoIOOperation(rig.driver, 2, 4, kTrusted, kAudioServerPlugInIOOperationWriteMix, kFrames,
                        &rig.cycle, rig.buffer.data(), nullptr);
    rig.NextCycle();
    benchmark::ClobberMemory();
  }
  PerFrame(state);
}
BENCHMARK(BM_WriteMix);

void ReadInput(benchmark::State& state, UInt32 client) {
  Rig rig;
  // Fill the ring once so that reads meet written frames.
  for (int lap = 0; lap < 128; ++lap) {
    (*rig.driver)
        ->DoIOOperation(rig.driver, 2, 4, kTrusted, kAudioServerPlugInIOOperationWriteMix, kFrames,
                        &rig.cycle, rig.buffer.data(), nullptr);
    rig.NextCycle();
  }
  rig.cycle.mInputTime.mSampleTime = 0;
  std::vector<float> out(2 * kFrames);
  for (auto _ : state) {
    (*rig.driver)
        ->DoIOOperation(rig.driver, 2, 3, client, kAudioServerPlugInIOOperationReadInput, kFrames,
                        &rig.cycle, out.data(), nullptr);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    const Float64 next = rig.cycle.mInputTime.mSampleTime + kFrames;
    rig.cycle.mInputTime.mSampleTime = next < 65536 ? next : 0;
  }
  PerFrame(state);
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
