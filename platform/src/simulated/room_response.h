// Room impulse responses for a microphone's echo, read from mono WAV files when a world is loaded.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace kestrune::platform {

struct RoomResponse {
  std::shared_ptr<const std::vector<float>> samples;
  double rate = 48000.0;
};

// The mono response in `path` (at most 1 s long), or the problem in a few words (without the path).
std::variant<RoomResponse, std::string> ReadRoomResponse(const std::string& path);

}  // namespace kestrune::platform
