// What the audio engine spends on one 10 ms cycle of its audio thread with two playing players,
// both taps and the real voice processing, beside the bare echo canceller run on the same frames
// in the same run. The engine runs in real time on its output device's audio thread, so it is
// measured there: two IOProcs of the benchmark on the same device run right before and right after
// the engine's own in every cycle and read the thread's CPU clock; the one after also takes the
// cycle's output, which holds the engine's mix. Each benchmark iteration takes one cycle and runs
// the canceller alone on that cycle's frames, timed by the benchmark thread's CPU clock.
#include <CoreAudio/AudioHardware.h>
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "echo_canceller.h"
#include "kestrune_platform/audio_engine.h"
#include "test_signals.h"

namespace {

using namespace kestrune::platform;

constexpr int kFrame = kKestrunePlatformEchoFrames;
constexpr int kEchoDelay = 1920;  // 40 ms, as the world says
constexpr size_t kSlots = 1024;

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

// One cycle as the benchmark's IOProcs saw it.
struct Cycle {
  double engine_seconds = 0;  // between the IOProcs before and after the engine's
  double thread_seconds = 0;  // the whole cycle of the audio thread, device loop included
  float mix[kFrame];
};

// Cycles handed from the audio thread to the benchmark thread without a lock.
struct Cycles {
  Cycle slots[kSlots];
  std::atomic<uint64_t> written{0};
  std::atomic<uint64_t> read{0};
  double before = 0;  // audio thread only
  double last_before = 0;
};

OSStatus Before(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                AudioBufferList*, const AudioTimeStamp*, void* data) {
  auto* cycles = static_cast<Cycles*>(data);
  cycles->last_before = cycles->before;
  cycles->before = ThreadCpuSeconds();
  return noErr;
}

OSStatus After(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
               AudioBufferList* output, const AudioTimeStamp*, void* data) {
  const double now = ThreadCpuSeconds();
  auto* cycles = static_cast<Cycles*>(data);
  const uint64_t n = cycles->written.load(std::memory_order_relaxed);
  if (cycles->last_before == 0 || n - cycles->read.load(std::memory_order_acquire) >= kSlots)
    return noErr;
  Cycle& cycle = cycles->slots[n % kSlots];
  cycle.engine_seconds = now - cycles->before;
  cycle.thread_seconds = cycles->before - cycles->last_before;
  const auto* mix = static_cast<const float*>(output->mBuffers[0].mData);
  std::copy(mix, mix + kFrame, cycle.mix);
  cycles->written.store(n + 1, std::memory_order_release);
  return noErr;
}

// What the voice helper's taps do: copy each buffer into a ring.
struct TapRing {
  std::vector<float> samples = std::vector<float>(96000);
  uint64_t written = 0;
  void Push(const std::shared_ptr<PcmBuffer>& buffer) {
    const float* data = buffer->FloatChannelData()[0];
    for (uint32_t i = 0; i < buffer->FrameLength(); ++i)
      samples[(written + i) % samples.size()] = data[i];
    written += buffer->FrameLength();
  }
};

std::shared_ptr<PcmBuffer> Buffer(const float* samples, uint32_t frames) {
  auto buffer =
      PcmBuffer::Create(AudioFormat::Create(CommonFormat::kFloat32, 48000, 1, false), frames);
  std::copy(samples, samples + frames, buffer->FloatChannelData()[0]);
  buffer->SetFrameLength(frames);
  return buffer;
}

void EngineCycle(benchmark::State& state) {
  auto format = AudioFormat::Create(CommonFormat::kFloat32, 48000, 1, false);
  AudioEngine engine;
  std::vector<std::shared_ptr<PlayerNode>> players;
  // Speech on one player, quieter speech of another voice on the other: 20 s queued each.
  const std::vector<std::vector<float>> content = {
      kestrune::aec::testing::PseudoSpeech(48000, 48000 * 20, 3, 0.3),
      kestrune::aec::testing::PseudoSpeech(48000, 48000 * 20, 7, 0.1)};
  for (const auto& signal : content) {
    auto player = std::make_shared<PlayerNode>();
    engine.Attach(player);
    engine.Connect(player, engine.MainMixerNode(), 0,
                   engine.MainMixerNode()->NextAvailableInputBus(), format);
    for (size_t at = 0; at + 4800 <= signal.size(); at += 4800)
      player->ScheduleBuffer(Buffer(signal.data() + at, 4800),
                             PlayerCompletionType::kDataPlayedBack, nullptr);
    player->Play();
    players.push_back(player);
  }
  engine.Connect(engine.MainMixerNode(), engine.GetOutputNode(), 0, 0, format);
  engine.GetInputNode()->SetVoiceProcessingEnabled(true);

  AudioDeviceID speakers = 0;
  AudioObjectPropertyAddress address = {kAudioHardwarePropertyDefaultOutputDevice,
                                        kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  UInt32 size = sizeof speakers;
  AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &speakers);
  auto seen = std::make_unique<Cycles>();
  AudioDeviceIOProcID before = nullptr, after = nullptr;
  AudioDeviceCreateIOProcID(speakers, Before, seen.get(), &before);
  AudioDeviceStart(speakers, before);

  TapRing render_ring, capture_ring;
  engine.MainMixerNode()->InstallTap(
      0, kFrame, format, [&](const std::shared_ptr<PcmBuffer>& buffer, const AudioTime&) {
        render_ring.Push(buffer);
      });
  engine.GetInputNode()->InstallTap(
      0, kFrame, format, [&](const std::shared_ptr<PcmBuffer>& buffer, const AudioTime&) {
        capture_ring.Push(buffer);
      });
  if (engine.Start() != noErr) {
    state.SkipWithError("the engine did not start");
    return;
  }
  AudioDeviceCreateIOProcID(speakers, After, seen.get(), &after);
  AudioDeviceStart(speakers, after);

  // The bare canceller hears what the engine's microphone hears: the mix, 40 ms later, halved.
  KestrunePlatformEcho* bare = kestrune_platform_echo_create();
  std::vector<float> played(kEchoDelay, 0.0f);
  float capture[kFrame], out[kFrame];
  double engine_seconds = 0, bare_seconds = 0;
  double thread_seconds = 0;
  for (auto _ : state) {
    while (seen->written.load(std::memory_order_acquire) == seen->read.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const Cycle& cycle = seen->slots[seen->read.load() % kSlots];
    played.insert(played.end(), cycle.mix, cycle.mix + kFrame);
    for (int i = 0; i < kFrame; ++i)
      capture[i] = 0.5f * played[played.size() - kFrame - kEchoDelay + i];
    played.erase(played.begin(), played.end() - kEchoDelay - kFrame);
    const double start = ThreadCpuSeconds();
    kestrune_platform_echo_process(bare, cycle.mix, capture, out);
    bare_seconds += ThreadCpuSeconds() - start;
    benchmark::DoNotOptimize(out);
    engine_seconds += cycle.engine_seconds;
    thread_seconds += cycle.thread_seconds;
    state.SetIterationTime(cycle.engine_seconds);
    seen->read.fetch_add(1, std::memory_order_release);
  }
  AudioDeviceStop(speakers, after);
  engine.Stop();
  AudioDeviceStop(speakers, before);
  AudioDeviceDestroyIOProcID(speakers, after);
  AudioDeviceDestroyIOProcID(speakers, before);
  kestrune_platform_echo_destroy(bare);
  const double cycles = static_cast<double>(state.iterations());
  state.counters["engine_us"] = engine_seconds / cycles * 1e6;
  state.counters["canceller_us"] = bare_seconds / cycles * 1e6;
  state.counters["ratio"] = engine_seconds / bare_seconds;
  state.counters["added_%"] = (engine_seconds / bare_seconds - 1.0) * 100.0;
  // The audio thread's whole cycle: the device loop, waking and sleeping, the benchmark's IOProcs.
  state.counters["thread_us"] = thread_seconds / cycles * 1e6;
  benchmark::DoNotOptimize(render_ring.written + capture_ring.written);
}

BENCHMARK(EngineCycle)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // A world of its own: speakers, and a microphone hearing them 40 ms later at half the level.
  const std::string dir = std::filesystem::temp_directory_path() / "kestrune-engine-bench";
  std::filesystem::create_directories(dir);
  const std::string world = dir + "/world.json";
  std::ofstream(world) << R"({"devices": [
      {"uid": "speakers", "output": {"channels": 1}, "bufferFrames": 480},
      {"uid": "mic", "input": {"channels": 1},
       "echo": {"from": "speakers", "delayMs": 40, "gain": 0.5}}]})";
  setenv("KESTRUNE_PLATFORM_WORLD", world.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
