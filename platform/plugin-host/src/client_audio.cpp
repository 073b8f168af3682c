/*
 * Supplies the audio that hosted clients play and writes down the audio they read, as interleaved
 * stereo floats. MakePlaySource turns a spec into a tone or a file held wholly in memory, and the
 * IO loop then calls MixInto once per cycle, so a source carries its position from call to call.
 * Recording goes the other way: Open, any number of Append calls, then Close, which is where a
 * failed write is reported.
 */
#include "kestrune_plugin_host/client_audio.h"

#include <sndfile.h>

#include <cmath>
#include <numbers>

#include "common/private_files.h"

namespace kestrune::platform {

namespace {

class ToneSource final : public PlaySource {
 public:
  explicit ToneSource(const PlaySpec& spec) : spec_(spec) {}
  // Adds to the buffer instead of overwriting it, so several sources can share one mix; the caller
  // clears it first.
  void MixInto(float* stereo, std::uint32_t frames, double rate) override {
    const double step = 2.0 * std::numbers::pi * spec_.frequency / rate;
    for (std::uint32_t n = 0; n < frames; ++n) {
      const auto sample = static_cast<float>(spec_.amplitude * std::sin(phase_));
      stereo[2 * n] += sample;
      stereo[2 * n + 1] += sample;
      // Wrapping the phase at a full turn keeps it small, so a long tone loses no precision, and
      // carrying it over joins buffers without a click.
      phase_ = std::fmod(phase_ + step, 2.0 * std::numbers::pi);
    }
  }

 private:
  PlaySpec spec_;
  double phase_ = 0.0;
};

class WavSource final : public PlaySource {
 public:
  WavSource(std::vector<float> stereo, bool loop) : stereo_(std::move(stereo)), loop_(loop) {}
  void MixInto(float* stereo, std::uint32_t frames, double /*rate*/) override {
    const std::size_t total = stereo_.size() / 2;
    // The check on total keeps an empty looping file from indexing an empty vector after the wrap
    // to 0.
    for (std::uint32_t n = 0; n < frames && total > 0; ++n) {
      if (next_ >= total) {
        if (!loop_) return;
        next_ = 0;
      }
      stereo[2 * n] += stereo_[2 * next_];
      stereo[2 * n + 1] += stereo_[2 * next_ + 1];
      ++next_;
    }
  }
  // A looping file never finishes; an empty one that does not loop is finished at once.
  bool Finished() const override { return !loop_ && next_ >= stereo_.size() / 2; }

 private:
  std::vector<float> stereo_;
  bool loop_;
  std::size_t next_ = 0;
};

}  // namespace

std::variant<std::unique_ptr<PlaySource>, std::string> MakePlaySource(const PlaySpec& spec) {
  if (spec.wav_path.empty()) return std::unique_ptr<PlaySource>(new ToneSource(spec));
  double rate = 0;
  auto read = ReadStereoWav(spec.wav_path, &rate);
  if (auto* problem = std::get_if<std::string>(&read)) return *problem;
  return std::unique_ptr<PlaySource>(
      new WavSource(std::get<std::vector<float>>(std::move(read)), spec.loop));
}

std::variant<std::vector<float>, std::string> ReadStereoWav(const std::string& path,
                                                            double* out_rate) {
  // libsndfile wants a zeroed format when it opens a file for reading.
  SF_INFO info{};
  SNDFILE* file = OpenSoundFile(path, SFM_READ, &info);
  if (file == nullptr) return "cannot read " + path + ": " + sf_strerror(nullptr);
  std::vector<float> all(static_cast<std::size_t>(info.frames) * info.channels);
  const sf_count_t got = sf_readf_float(file, all.data(), info.frames);
  sf_close(file);
  // Sized by the frames really read, which may be fewer than the header promised.
  std::vector<float> stereo(2 * static_cast<std::size_t>(got));
  for (sf_count_t n = 0; n < got; ++n) {
    const float* frame = &all[static_cast<std::size_t>(n) * info.channels];
    stereo[2 * n] = frame[0];
    // Mono goes to both sides; beyond two channels, the first two are kept. With 6 channels, frame
    // 2 starts at sample 12.
    stereo[2 * n + 1] = info.channels > 1 ? frame[1] : frame[0];
  }
  if (out_rate != nullptr) *out_rate = info.samplerate;
  return stereo;
}

std::variant<std::unique_ptr<WavRecorder>, std::string> WavRecorder::Open(const std::string& path,
                                                                          double rate) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(std::lround(rate));
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = OpenSoundFile(path, SFM_WRITE, &info);
  if (file == nullptr) return "cannot write " + path + ": " + sf_strerror(nullptr);
  // The header is brought up to date after each write, so a recording cut off before Close still
  // states its length.
  sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
  return std::unique_ptr<WavRecorder>(new WavRecorder(file, path));
}

WavRecorder::~WavRecorder() {
  Close();
}

void WavRecorder::Append(const float* stereo, std::uint32_t frames) {
  if (file_ == nullptr) return;
  // A short write is remembered, not returned, because the IO thread calling this has nobody to
  // tell.
  if (sf_writef_float(file_, stereo, frames) != static_cast<sf_count_t>(frames))
    short_write_ = true;
}

std::string WavRecorder::Close() {
  // A second call gives "" even if the first reported a short write, so the destructor may follow
  // an explicit Close.
  if (file_ == nullptr) return "";
  sf_close(file_);
  file_ = nullptr;
  return short_write_ ? "short write to " + path_ : "";
}

std::string WriteStereoWav(const std::string& path, const std::vector<float>& stereo, double rate) {
  auto opened = WavRecorder::Open(path, rate);
  if (auto* problem = std::get_if<std::string>(&opened)) return *problem;
  auto& recorder = std::get<std::unique_ptr<WavRecorder>>(opened);
  recorder->Append(stereo.data(), static_cast<std::uint32_t>(stereo.size() / 2));
  return recorder->Close();
}

}  // namespace kestrune::platform
