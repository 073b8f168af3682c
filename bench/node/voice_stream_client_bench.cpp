// The C++ client library's side of the client comparison: a voice stream on the world named by
// KESTRUNE_PLATFORM_WORLD for the given seconds, playing 100 ms on each channel every 100 ms
// (speech as JSON commands at 16 kHz, media as binary frames at 48 kHz) and taking the frames
// in a callback. Prints the client process's processor time (user + system, all its threads;
// the helper is a child and not counted) over the stream as one JSON line.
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
    const double cpu_start = ProcessorSeconds();
    const Clock::time_point start = Clock::now();
    const auto ticks = static_cast<int>(seconds * 10);
    for (int tick = 0; tick < ticks; ++tick) {
      stream->Play(PlaybackChannel::kSpeech, 16000, speech);
      stream->Play(PlaybackChannel::kMedia, 48000, media, PlaybackForm::kBinary);
      std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * (tick + 1)));
    }
    const int status = stream->Stop();
    const double stream_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = ProcessorSeconds() - cpu_start;
    std::printf("{\"status\":%d,\"streamSeconds\":%.3f,\"cpuSeconds\":%.4f,\"samples\":%llu}\n",
                status, stream_seconds, cpu, static_cast<unsigned long long>(frames.load()));
    return status == 0 ? 0 : 1;
  } catch (const HelperError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
