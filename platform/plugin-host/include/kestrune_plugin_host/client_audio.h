// What a hosted plug-in's clients play into the output stream and what becomes of what they
// read from the input stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

struct sf_private_tag;  // libsndfile's open file

namespace kestrune::platform {

// A sine tone, or a WAV file played once (then silence) or in a loop.
struct PlaySpec {
  double frequency = 440.0;
  double amplitude = 0.5;
  std::string wav_path;  // when set, the file instead of the tone
  bool loop = false;
  bool operator==(const PlaySpec& other) const = default;
};

// Generates interleaved stereo frames for one playing client.
class PlaySource {
 public:
  virtual ~PlaySource() = default;
  // Adds the next `frames` stereo frames at `rate` into `stereo` (mixing).
  virtual void MixInto(float* stereo, std::uint32_t frames, double rate) = 0;
  // True once a non-looping file has been played to its end.
  virtual bool Finished() const { return false; }
};

// A source for `spec`; a WAV file that cannot be read gives the problem instead.
std::variant<std::unique_ptr<PlaySource>, std::string> MakePlaySource(const PlaySpec& spec);

// Takes what a reading client read, cycle by cycle, on the device's IO thread (interleaved stereo
// at `rate`). It must not wait.
class ReadSink {
 public:
  virtual ~ReadSink() = default;
  virtual void Take(const float* stereo, std::uint32_t frames, double rate) = 0;
};

// Collects what a reading client got: levels for checks, and the frames when a file is wanted.
struct ReadStats {
  std::uint64_t frames = 0;        // frames read
  std::uint64_t sound_frames = 0;  // frames with a non-zero sample
  float peak = 0.0f;               // largest magnitude read
};

// Streams what a reading client got to a WAV file (32-bit float stereo) as it comes. The header
// is kept current after every append, so the file is whole even when the process ends without
// closing it.
class WavRecorder {
 public:
  // Creates (or truncates) the file; the problem instead when it cannot be written.
  static std::variant<std::unique_ptr<WavRecorder>, std::string> Open(const std::string& path,
                                                                      double rate);
  ~WavRecorder();
  WavRecorder(const WavRecorder&) = delete;
  WavRecorder& operator=(const WavRecorder&) = delete;

  void Append(const float* stereo, std::uint32_t frames);
  // Closes the file: "" or the first problem met while writing it.
  std::string Close();

 private:
  WavRecorder(sf_private_tag* file, std::string path) : file_(file), path_(std::move(path)) {}

  sf_private_tag* file_;
  std::string path_;
  bool short_write_ = false;
};

// Writes interleaved stereo float frames to a WAV file (32-bit float).
std::string WriteStereoWav(const std::string& path, const std::vector<float>& stereo, double rate);

// Reads a WAV file as interleaved stereo (mono is doubled, more channels keep the first two).
std::variant<std::vector<float>, std::string> ReadStereoWav(const std::string& path,
                                                            double* out_rate);

}  // namespace kestrune::platform
