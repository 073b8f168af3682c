/*
 * Moves mono audio between WAV files and float vectors through libsndfile, reporting each failure
 * as a runtime_error that starts with the path. Reading checks the header first, then loads the
 * samples in blocks and checks their values, closing the handle on both the normal and the
 * throwing path. Writing goes through a temporary file that takes the final name as its last step.
 */
#include "wav_io.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace kestrune::aecfile {

namespace {

std::runtime_error Error(const std::string& path, const std::string& what) {
  return std::runtime_error(path + ": " + what);
}

}  // namespace

MonoAudio ReadMonoWav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  // With no handle to ask, the null argument fetches the error of the failed open.
  if (!file) throw Error(path, sf_strerror(nullptr));
  MonoAudio audio;
  try {
    const int container = info.format & SF_FORMAT_TYPEMASK;
    if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) {
      throw Error(path, "not a WAV file");
    }
    if (info.channels != 1) {
      throw Error(path, std::to_string(info.channels) + " channels; only mono is supported");
    }
    if (info.samplerate != 16000 && info.samplerate != 48000) {
      throw Error(path, "sample rate " + std::to_string(info.samplerate) +
                            " Hz is not supported (use 16000 or 48000 Hz)");
    }
    audio.rate = info.samplerate;
    // The header's frame count is a claim: read in blocks, so memory follows what the file
    // really holds.
    constexpr sf_count_t kBlock = 65536;
    sf_count_t got = 0;
    while (got < info.frames) {
      const sf_count_t want = std::min(kBlock, info.frames - got);
      audio.samples.resize(static_cast<size_t>(got + want));
      const sf_count_t read = sf_readf_float(file, audio.samples.data() + got, want);
      // A negative count adds nothing, and a short block ends the loop, leaving got below the
      // claim for the check that follows. For 100000 frames the blocks are 65536 and 34464.
      got += std::max<sf_count_t>(read, 0);
      if (read != want) break;
    }
    if (got != info.frames) throw Error(path, "file is truncated");
    for (size_t i = 0; i < audio.samples.size(); ++i) {
      if (!std::isfinite(audio.samples[i])) {
        throw Error(path, "sample " + std::to_string(i) + " is not a finite number");
      }
    }
  } catch (...) {
    sf_close(file);
    throw;
  }
  sf_close(file);
  return audio;
}

void WriteMonoWav(const std::string& path, const MonoAudio& audio) {
  // The process id keeps two processes writing the same path from sharing a temporary file.
  const std::string temporary = path + ".partial-" + std::to_string(getpid());
  SF_INFO info{};
  info.samplerate = audio.rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(temporary.c_str(), SFM_WRITE, &info);
  if (!file) throw Error(path, sf_strerror(nullptr));
  // Clip rather than wrap when converting to 16-bit.
  sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  const auto frames = static_cast<sf_count_t>(audio.samples.size());
  const bool written = sf_writef_float(file, audio.samples.data(), frames) == frames;
  const bool closed = sf_close(file) == 0;
  // The order matters: a failed write or close short-circuits before the rename, so an existing
  // file at the path stays untouched.
  if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    throw Error(path, "cannot write the file");
  }
}

}  // namespace kestrune::aecfile
