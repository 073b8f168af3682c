// The sound server a world file names, for a program that bridges a hosted plug-in to it. Read
// by the world file's own reader (the platform's config/), so it takes the file exactly as the
// stand-in does.
#pragma once

#include <string>
#include <variant>

namespace kestrune::platform {

// The server string ("" for libpulse's own choice) of the world file KESTRUNE_PLATFORM_WORLD
// names; no such variable (or an empty one) is "" too. A file that cannot be read, is malformed
// or names no sound server gives its problem as one line.
struct WorldSoundServer {
  std::string server;
};
std::variant<WorldSoundServer, std::string> ReadWorldSoundServer();

}  // namespace kestrune::platform
