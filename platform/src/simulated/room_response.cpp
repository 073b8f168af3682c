/*
 * Turns a short mono sound file into shared samples and their rate, or into a phrase saying why it
 * cannot be used, to which the caller adds the key and the path.
 */
#include "simulated/room_response.h"

#include <sndfile.h>

#include "common/private_files.h"

namespace kestrune::platform {

std::variant<RoomResponse, std::string> ReadRoomResponse(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = OpenSoundFile(path, SFM_READ, &info);
  if (file == nullptr) return std::string("cannot read it as a WAV file");
  std::string problem;
  // Checked before the buffer is allocated, so a long file costs no memory. The frame limit is the
  // file's own rate: at 44100 Hz, 44100 frames pass and 44101 do not.
  if (info.channels != 1)
    problem = "not mono";
  else if (info.frames < 1 || info.frames > info.samplerate)
    problem = "must hold 1 frame to 1 s";
  RoomResponse response;
  if (problem.empty()) {
    auto samples = std::make_shared<std::vector<float>>(static_cast<size_t>(info.frames));
    sf_count_t read = sf_readf_float(file, samples->data(), info.frames);
    samples->resize(static_cast<size_t>(read > 0 ? read : 0));
    if (samples->empty()) problem = "holds no samples";
    response.samples = std::move(samples);
    response.rate = info.samplerate;
  }
  sf_close(file);
  if (!problem.empty()) return problem;
  return response;
}

}  // namespace kestrune::platform
