// The WAV reader of the file runner on any bytes: a mono WAV at 16 or 48 kHz with finite
// samples, or an error naming the file; nothing else, and no allocation beyond what the bytes
// can hold.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_check.h"
#include "wav_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An in-memory file, read through its /proc path as the runner reads a named file.
  static const int fd = memfd_create("fuzz.wav", 0);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  FUZZ_CHECK(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  try {
    const kestrune::aecfile::MonoAudio audio = kestrune::aecfile::ReadMonoWav(path);
    FUZZ_CHECK(audio.rate == 16000 || audio.rate == 48000);
    // No encoding a WAV file may hold packs more than about five samples into a byte (GSM).
    FUZZ_CHECK(audio.samples.size() <= 8 * size);
    for (float s : audio.samples) FUZZ_CHECK(std::isfinite(s));
  } catch (const std::runtime_error& error) {
    FUZZ_CHECK(std::string(error.what()).rfind(path + ": ", 0) == 0);
  }
  return 0;
}
