// The C++ client library's side of the client comparison: a voice stream on the world named by
// KESTRUNE_PLATFORM_WORLD, playing 100 ms on each channel every 100 ms (speech as JSON commands
// at 16 kHz, media as binary frames at 48 kHz) and taking the frames in a callback, first for a
// warm-up that is not measured, then for the given seconds that are. Prints the client process's
// processor time (user + system, all its threads; the helper is a child and not counted) over
// the measured seconds as one JSON line.
//
//   voice_stream_client_bench [measured seconds, default 5] [warm-up seconds, default 0]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kestrune_host/voice_audio.h"

namespace {

using namespace kestrune::host;
using Clock = std::chrono::steady_clock;

double ProcessorSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::vector<int16_t> Tone(int rate, double frequency) {
  std::vector<int16_t> samples(static_cast<size_t>(rate / 10));
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(
        std::lround(6000.0 * std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / rate)));
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const double warm_up_seconds = argc > 2 ? std::atof(argv[2]) : 0.0;
  const char* world = std::getenv("KESTRUNE_PLATFORM_WORLD");
  if (world == nullptr) {
    std::fprintf(stderr, "KESTRUNE_PLATFORM_WORLD names no world\n");
    return 2;
  }
  const std::vector<int16_t> speech = Tone(16000, 440.0), media = Tone(48000, 660.0);
  std::atomic<uint64_t> frames{0};
  VoiceStreamOptions options;
  options.on_frames = [&](const int16_t*, size_t count) {
    frames.fetch_add(count, std::memory_order_relaxed);
  };
  options.on_event = [](const VoiceEvent&) {};
  try {
    auto stream = VoiceAudio(KESTRUNE_VOICE_AUDIO).Start("mic", options);
    const auto warm_up_ticks = static_cast<int>(std::lround(warm_up_seconds * 10));
    const auto ticks = warm_up_ticks + static_cast<int>(std::lround(seconds * 10));
    const Clock::time_point paced = Clock::now();
    double cpu_start = 0;
    Clock::time_point start = paced;
    uint64_t frames_start = 0;
    for (int tick = 0; tick < ticks; ++tick) {
      if (tick == warm_up_ticks) {
        cpu_start = ProcessorSeconds();
        start = Clock::now();
        frames_start = frames.load(std::memory_order_relaxed);
      }
      stream->Play(PlaybackChannel::kSpeech, 16000, speech);
      stream->Play(PlaybackChannel::kMedia, 48000, media, PlaybackForm::kBinary);
      std::this_thread::sleep_until(paced + std::chrono::milliseconds(100 * (tick + 1)));
    }
    const double stream_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = ProcessorSeconds() - cpu_start;
    const uint64_t measured_frames = frames.load(std::memory_order_relaxed) - frames_start;
    const int status = stream->Stop();
    std::printf("{\"status\":%d,\"streamSeconds\":%.3f,\"cpuSeconds\":%.4f,\"samples\":%llu}\n",
                status, stream_seconds, cpu, static_cast<unsigned long long>(measured_frames));
    return status == 0 ? 0 : 1;
  } catch (const HelperError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
