// What the audio engine spends on one 10 ms cycle of its audio thread with two playing players,
// both taps and the real voice processing, beside the bare echo canceller run on the same frames
// in the same run. The engine runs in real time on its output device's audio thread, so it is
// measured there: two IOProcs of the benchmark on the same device run right before and right after
// the engine's own in every cycle and read the thread's CPU clock. The bare canceller runs on the
// same thread, timed by the same clock, on the previous cycle's frames (the engine's mix, and what
// the microphone hears of it): in the IOProc before the engine's in odd cycles and in the one
// after it in even cycles, so that each side runs first as often as second and both meet the same
// processor, caches and neighbours.
//
// The figures are medians over the cycles, and the ratio is the median of the cycles' ratios: on
// a virtual machine a thread's CPU clock also counts moments its processor was taken away, and a
// few such cycles would sway totals.
#include <CoreAudio/AudioHardware.h>
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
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

double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// One cycle as the benchmark's IOProcs saw it.
struct Cycle {
  double engine_seconds = 0;  // between the IOProcs before and after the engine's
  double bare_seconds = 0;    // the bare canceller on the previous cycle's frames
  double thread_seconds = 0;  // the whole cycle of the audio thread but the bare canceller
};

// Cycles handed from the audio thread to the benchmark thread without a lock, and the audio
// thread's own state: its clock readings and the bare canceller with its echo delay line.
struct Cycles {
  Cycle slots[kSlots];
  std::atomic<uint64_t> written{0};
  std::atomic<uint64_t> read{0};
  uint64_t count = 0;
  double cycle_start = 0;
  double engine_start = 0;
  double bare_seconds = 0;
  double thread_seconds = 0;  // of the cycle that ended at cycle_start
  KestrunePlatformEcho* bare = kestrune_platform_echo_create();
  std::vector<float> played = std::vector<float>(kEchoDelay + 2 * kFrame, 0.0f);
  ~Cycles() { kestrune_platform_echo_destroy(bare); }

  // The bare canceller on the last frame of `played`; it hears what the engine's microphone
  // hears: the mix, 40 ms later, halved.
  void RunBare() {
    const float* mix = played.data() + kEchoDelay + kFrame;
    float capture[kFrame], out[kFrame];
    for (int i = 0; i < kFrame; ++i) capture[i] = 0.5f * played[kFrame + i];
    const double start = ThreadCpuSeconds();
    kestrune_platform_echo_process(bare, mix, capture, out);
    bare_seconds = ThreadCpuSeconds() - start;
    benchmark::DoNotOptimize(out);
  }
};

OSStatus Before(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                AudioBufferList*, const AudioTimeStamp*, void* data) {
  auto* cycles = static_cast<Cycles*>(data);
  const double start = ThreadCpuSeconds();
  cycles->thread_seconds = start - cycles->cycle_start - cycles->bare_seconds;
  cycles->cycle_start = start;
  if (cycles->count % 2 == 1) cycles->RunBare();
  cycles->engine_start = ThreadCpuSeconds();
  return noErr;
}

OSStatus After(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
               AudioBufferList* output, const AudioTimeStamp*, void* data) {
  const double engine_end = ThreadCpuSeconds();
  auto* cycles = static_cast<Cycles*>(data);
  if (cycles->count++ % 2 == 0) cycles->RunBare();
  // This cycle's mix becomes the next cycle's frame.
  const auto* mix = static_cast<const float*>(output->mBuffers[0].mData);
  std::vector<float>& played = cycles->played;
  std::copy(played.begin() + kFrame, played.end(), played.begin());
  std::copy(mix, mix + kFrame, played.end() - kFrame);

  const uint64_t n = cycles->written.load(std::memory_order_relaxed);
  if (cycles->count < 3 || n - cycles->read.load(std::memory_order_acquire) >= kSlots) return noErr;
  Cycle& cycle = cycles->slots[n % kSlots];
  cycle.engine_seconds = engine_end - cycles->engine_start;
  cycle.bare_seconds = cycles->bare_seconds;
  cycle.thread_seconds = cycles->thread_seconds;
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

  std::vector<double> engine_us, bare_us, ratios, thread_us;
  for (auto _ : state) {
    while (seen->written.load(std::memory_order_acquire) == seen->read.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const Cycle& cycle = seen->slots[seen->read.load() % kSlots];
    engine_us.push_back(cycle.engine_seconds * 1e6);
    bare_us.push_back(cycle.bare_seconds * 1e6);
    ratios.push_back(cycle.engine_seconds / cycle.bare_seconds);
    thread_us.push_back(cycle.thread_seconds * 1e6);
    state.SetIterationTime(cycle.engine_seconds);
    seen->read.fetch_add(1, std::memory_order_release);
  }
  AudioDeviceStop(speakers, after);
  engine.Stop();
  AudioDeviceStop(speakers, before);
  AudioDeviceDestroyIOProcID(speakers, after);
  AudioDeviceDestroyIOProcID(speakers, before);
  state.counters["engine_us"] = Median(engine_us);
  state.counters["canceller_us"] = Median(bare_us);
  const double ratio = Median(ratios);
  state.counters["ratio"] = ratio;
  state.counters["added_%"] = (ratio - 1.0) * 100.0;
  // The audio thread's whole cycle: the device loop, waking and sleeping, the benchmark's IOProcs.
  state.counters["thread_us"] = Median(thread_us);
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
