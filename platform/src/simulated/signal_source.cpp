/*
 * Generates mono signals and adds them into a caller's float buffer; sine, noise and file players
 * keep their place between calls, so successive buffers join without a seam. LoadSignalFiles
 * decodes the files in full and hangs the shared samples on the specs, and MakeSignalSource then
 * builds a player that only walks that memory. Call them in that order, because a spec without
 * samples makes MakeSignalSource read the file itself. Players made from one loaded spec share its
 * samples but each has its own position.
 */
#include "simulated/signal_source.h"

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>

#include "common/private_files.h"

namespace kestrune::platform {
namespace {

class Silence final : public SignalSource {
 public:
  void MixInto(float*, uint32_t, double) override {}
};

class Sine final : public SignalSource {
 public:
  Sine(double frequency, double amplitude) : frequency_(frequency), amplitude_(amplitude) {}
  // A phasor turned by one step a sample, anchored afresh on the exact phase at every call: a few
  // multiplications a sample instead of a sine, and no drift from one call to the next.
  void MixInto(float* out, uint32_t frames, double rate) override {
    // Radians per sample: 440 Hz at 48000 Hz gives about 0.0576, a full turn every 109 samples or
    // so.
    const double step = 2.0 * std::numbers::pi * frequency_ / rate;
    const double turn_cos = std::cos(step), turn_sin = std::sin(step);
    double re = amplitude_ * std::cos(phase_), im = amplitude_ * std::sin(phase_);
    for (uint32_t i = 0; i < frames; ++i) {
      out[i] += static_cast<float>(im);
      // Held apart because the next line still needs the old `re`; overwriting it first would
      // distort the rotation.
      const double next_re = re * turn_cos - im * turn_sin;
      im = re * turn_sin + im * turn_cos;
      re = next_re;
    }
    // Wrapped to one turn so the phase keeps its precision however long the tone plays.
    phase_ = std::fmod(phase_ + step * frames, 2.0 * std::numbers::pi);
  }

 private:
  double frequency_;
  double amplitude_;
  double phase_ = 0.0;
};

class Noise final : public SignalSource {
 public:
  // Xorshift never leaves zero, so a zero seed becomes 1; seeds 0 and 1 therefore give the same
  // noise.
  Noise(double amplitude, uint32_t seed) : amplitude_(amplitude), state_(seed == 0 ? 1 : seed) {}
  void MixInto(float* out, uint32_t frames, double) override {
    for (uint32_t i = 0; i < frames; ++i) {
      // xorshift32: reproducible from the seed, uniform in [-amplitude, amplitude].
      state_ ^= state_ << 13;
      state_ ^= state_ >> 17;
      state_ ^= state_ << 5;
      // The state runs from 1 to 4294967295, so `unit` goes from just above -1 to exactly 1.
      double unit = static_cast<double>(state_) / 4294967295.0 * 2.0 - 1.0;
      out[i] += static_cast<float>(amplitude_ * unit);
    }
  }

 private:
  double amplitude_;
  uint32_t state_;
};

class Constant final : public SignalSource {
 public:
  explicit Constant(double value) : value_(static_cast<float>(value)) {}
  void MixInto(float* out, uint32_t frames, double) override {
    for (uint32_t i = 0; i < frames; ++i) out[i] += value_;
  }

 private:
  float value_;
};

// Never returns null: a file that cannot be opened gives empty samples, which WavFile plays as
// silence.
std::shared_ptr<const WavSamples> ReadWav(const std::string& path) {
  auto wav = std::make_shared<WavSamples>();
  SF_INFO info{};
  SNDFILE* file = OpenSoundFile(path, SFM_READ, &info);
  if (file == nullptr) {
    std::fprintf(stderr, "kestrune-platform: cannot read WAV file %s: %s\n", path.c_str(),
                 sf_strerror(nullptr));
    return wav;
  }
  std::vector<float> interleaved(static_cast<size_t>(info.frames) *
                                 static_cast<size_t>(info.channels));
  sf_count_t read = sf_readf_float(file, interleaved.data(), info.frames);
  sf_close(file);
  wav->samples.resize(static_cast<size_t>(read));
  // Frames are interleaved, so the first channel's sample i sits at i * channels: in a stereo
  // file, frame 3 starts at index 6.
  for (size_t i = 0; i < wav->samples.size(); ++i)
    wav->samples[i] = interleaved[i * static_cast<size_t>(info.channels)];
  wav->rate = info.samplerate;
  return wav;
}

// Plays a WAV file's first channel, stepping through it at file rate / device rate with
// linear interpolation.
class WavFile final : public SignalSource {
 public:
  // `wav` must not be null. `samples_` refers into the object `wav_` owns, so `wav_` has to stay
  // declared before it and be kept as long as the player.
  WavFile(std::shared_ptr<const WavSamples> wav, bool loop)
      : wav_(std::move(wav)), samples_(wav_->samples), file_rate_(wav_->rate), loop_(loop) {}

  void MixInto(float* out, uint32_t frames, double rate) override {
    if (samples_.empty()) return;
    // File samples per output sample: a 44100 Hz file on a 48000 Hz device advances 0.91875 each
    // time.
    const double step = file_rate_ / rate;
    const double length = static_cast<double>(samples_.size());
    for (uint32_t i = 0; i < frames; ++i) {
      if (position_ >= length) {
        if (!loop_) return;
        // Keeps the overshoot instead of restarting at 0: with 100 samples, position 100.5 becomes
        // 0.5, so the loop stays in time.
        position_ = std::fmod(position_, length);
      }
      size_t index = static_cast<size_t>(position_);
      double fraction = position_ - static_cast<double>(index);
      // After the last sample, a loop blends towards the first one and a single play towards zero.
      // At position 2.25 the output is 0.75 of sample 2 plus 0.25 of sample 3.
      float next = index + 1 < samples_.size() ? samples_[index + 1] : (loop_ ? samples_[0] : 0.0f);
      out[i] += static_cast<float>(samples_[index] * (1.0 - fraction) + next * fraction);
      position_ += step;
    }
  }

 private:
  std::shared_ptr<const WavSamples> wav_;
  const std::vector<float>& samples_;
  double file_rate_;
  double position_ = 0.0;
  bool loop_;
};

}  // namespace

void LoadSignalFiles(SimulatedWorld& world) {
  std::map<std::string, std::shared_ptr<const WavSamples>> read;
  auto load = [&](SignalSpec& spec) {
    if (spec.kind != SignalSpec::Kind::kWav) return;
    // A reference into the map, so the assignment below also serves later specs with the same
    // path. A failed read is stored as non-null empty samples and is not tried again.
    auto& wav = read[spec.path];
    if (!wav) wav = ReadWav(spec.path);
    spec.samples = wav;
  };
  for (DeviceSpec& device : world.devices) load(device.signal);
  for (ProcessSpec& process : world.processes) load(process.plays);
}

std::unique_ptr<SignalSource> MakeSignalSource(const SignalSpec& spec) {
  switch (spec.kind) {
    case SignalSpec::Kind::kSine:
      return std::make_unique<Sine>(spec.frequency, spec.amplitude);
    case SignalSpec::Kind::kNoise:
      return std::make_unique<Noise>(spec.amplitude, spec.seed);
    case SignalSpec::Kind::kConstant:
      return std::make_unique<Constant>(spec.value);
    case SignalSpec::Kind::kWav:
      return std::make_unique<WavFile>(spec.samples ? spec.samples : ReadWav(spec.path), spec.loop);
    case SignalSpec::Kind::kSilence:
      break;
  }
  return std::make_unique<Silence>();
}

}  // namespace kestrune::platform
