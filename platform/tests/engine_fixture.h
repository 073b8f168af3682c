// Test helpers for the audio engine: a wired engine, tone and speech buffers, a tap recorder, WAV
// files, and waiting for a condition.
#pragma once

#include <fcntl.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrune_platform/audio_engine.h"
#include "kestrune_platform/engine_converter.h"

// Supplies the audio engine tests with signals, wiring and measurements. Samples travel as mono
// float vectors: they are wrapped into buffers for players or the converter, and a recorder turns
// what a tap delivers back into a vector. Spoken input takes a longer path, from a child process
// through a WAV file and a conversion to 48 kHz. The environment declared here is what that child
// inherits.
extern char** environ;

namespace kestrune::platform::test {

// One channel of 32-bit floats, which is why the helpers below need to touch channel 0 alone.
inline std::shared_ptr<const AudioFormat> EngineFormat(double rate = 48000.0) {
  return AudioFormat::Create(CommonFormat::kFloat32, rate, 1, false);
}

inline std::shared_ptr<PcmBuffer> BufferOf(const std::vector<float>& samples,
                                           double rate = 48000.0) {
  auto buffer = PcmBuffer::Create(EngineFormat(rate), static_cast<uint32_t>(samples.size()));
  std::copy(samples.begin(), samples.end(), buffer->FloatChannelData()[0]);
  // The capacity given at creation is only room; the frame length marks how many of the copied
  // samples count as content.
  buffer->SetFrameLength(static_cast<uint32_t>(samples.size()));
  return buffer;
}

// The phase is counted in frames, so a tone can be cut into buffers without a click: after 480
// frames, pass 480 for the next piece. At 1000 Hz and 48 kHz a period is 48 frames, and frame 12
// reaches the full amplitude.
inline std::vector<float> Tone(size_t frames, double frequency, double amplitude,
                               double rate = 48000.0, size_t phase = 0) {
  std::vector<float> samples(frames);
  for (size_t i = 0; i < frames; ++i)
    samples[i] =
        static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * (i + phase) / rate));
  return samples;
}

// Polls `done` until it holds or `limit` passes; true when it held.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The deadline is looked at after the condition, so even a zero limit tests the condition
    // once.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Collects what a tap delivers.
class TapRecorder {
 public:
  // The returned block keeps a plain pointer to the recorder, which must outlive the tap that uses
  // it.
  NodeTapBlock Block() {
    return [this](const std::shared_ptr<PcmBuffer>& buffer, const AudioTime&) {
      std::lock_guard lock(mutex_);
      // Sizes gain one entry per delivery, so their sum equals the number of samples; both change
      // under one lock.
      sizes_.push_back(buffer->FrameLength());
      const float* data = buffer->FloatChannelData()[0];
      samples_.insert(samples_.end(), data, data + buffer->FrameLength());
    };
  }
  size_t Count() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  // Returns a copy made under the lock, so a test can inspect it while further buffers arrive.
  std::vector<float> Samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  std::vector<uint32_t> Sizes() const {
    std::lock_guard lock(mutex_);
    return sizes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  std::vector<uint32_t> sizes_;
};

// An engine with `players` players on the main mixer and the mixer on the output node.
struct WiredEngine {
  explicit WiredEngine(int players = 1) {
    for (int i = 0; i < players; ++i) {
      auto player = std::make_shared<PlayerNode>();
      engine.Attach(player);
      // The free bus is asked for again on each pass, after the previous player was connected, so
      // that players do not share one.
      engine.Connect(player, engine.MainMixerNode(), 0,
                     engine.MainMixerNode()->NextAvailableInputBus(), EngineFormat());
      this->players.push_back(player);
    }
    engine.Connect(engine.MainMixerNode(), engine.GetOutputNode(), 0, 0, EngineFormat());
  }
  // Members are destroyed in reverse order, so the player references held here go before the
  // engine does.
  AudioEngine engine;
  std::vector<std::shared_ptr<PlayerNode>> players;
};

inline void WriteWav(const std::string& path, const std::vector<float>& samples, int rate,
                     int channels = 1) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  // The samples are interleaved and the library counts frames: 6 samples in 2 channels are 3
  // frames.
  sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
  sf_close(file);
}

// The first channel of a WAV file, with its rate.
inline std::vector<float> ReadWav(const std::string& path, int* rate = nullptr) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return {};
  std::vector<float> all(static_cast<size_t>(info.frames * info.channels));
  sf_readf_float(file, all.data(), info.frames);
  sf_close(file);
  std::vector<float> first(static_cast<size_t>(info.frames));
  // Steps over the other channels; with 2 channels, frames 0, 1 and 2 come from positions 0, 2 and
  // 4.
  for (size_t i = 0; i < first.size(); ++i) first[i] = all[i * info.channels];
  if (rate != nullptr) *rate = info.samplerate;
  return first;
}

// Converts mono samples to 48 kHz with the engine converter, as one stream.
inline std::vector<float> To48k(const std::vector<float>& samples, double rate) {
  auto converter = EngineConverter::Create(EngineFormat(rate), EngineFormat());
  auto input = BufferOf(samples, rate);
  bool given = false;
  std::vector<float> out;
  while (true) {
    auto output = PcmBuffer::Create(EngineFormat(), 4800);
    ConverterOutputStatus status = converter->Convert(
        *output, nullptr, [&](uint32_t, ConverterInputStatus* in) -> std::shared_ptr<PcmBuffer> {
          // The whole input is handed over on the first request, and later requests learn that the
          // stream has ended.
          if (given) {
            *in = ConverterInputStatus::kEndOfStream;
            return nullptr;
          }
          given = true;
          *in = ConverterInputStatus::kHaveData;
          return input;
        });
    const float* data = output->FloatChannelData()[0];
    // Output is appended before the status is examined, so frames that come with the final status
    // are kept.
    out.insert(out.end(), data, data + output->FrameLength());
    if (status != ConverterOutputStatus::kHaveData) break;
  }
  return out;
}

// Speech spoken by espeak-ng, at 48 kHz; empty when espeak-ng is missing.
inline std::vector<float> Speech(const std::string& text, const std::string& dir) {
  const std::string path = dir + "/speech.wav";
  std::vector<std::string> args = {"espeak-ng", "-v", "en", "-s", "150", "-w", path, text};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until the child is
  // spawned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Applies to the child alone: its standard output is discarded while the test's own stays open.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, "espeak-ng", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {};
  int status = 0;
  // Waiting reaps the child and ensures it has finished writing before the file is read.
  waitpid(pid, &status, 0);
  int rate = 0;
  std::vector<float> spoken = ReadWav(path, &rate);
  if (spoken.empty()) return {};
  return To48k(spoken, rate);
}

// Sum of squares, not a mean, over from up to but excluding to, clipped to the vector. For 0.5,
// 0.5, 1 and the range 0 to 2 it gives 0.5.
inline double Energy(const std::vector<float>& x, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to && i < x.size(); ++i) sum += static_cast<double>(x[i]) * x[i];
  return sum;
}

}  // namespace kestrune::platform::test
