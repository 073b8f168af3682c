#pragma once

#include <string>
#include <vector>

namespace kestrune::aecfile {

struct MonoAudio {
  int rate = 0;
  std::vector<float> samples;
};

// Reads a mono WAV file at 16000 or 48000 Hz as floats in [-1, 1]. Throws std::runtime_error
// with a message naming the file for a missing or unreadable file, a file that is not WAV, more
// than one channel, any other rate, fewer frames than the header claims, or a sample that is not
// finite.
MonoAudio ReadMonoWav(const std::string& path);

// Writes 16-bit PCM mono. The file appears complete or not at all: the audio goes to a
// temporary file next to `path`, which is renamed over `path` only after a successful close.
void WriteMonoWav(const std::string& path, const MonoAudio& audio);

}  // namespace kestrune::aecfile
