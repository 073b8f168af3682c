// The plug-in host's question to the world file: which sound server it names.
#include "kestrune_plugin_host/world_sound_server.h"

#include <cstdlib>

#include "common/private_files.h"
#include "config/world.h"

namespace kestrune::platform {

std::variant<WorldSoundServer, std::string> ReadWorldSoundServer() {
  const char* path = std::getenv("KESTRUNE_PLATFORM_WORLD");
  if (path == nullptr || *path == '\0') return WorldSoundServer{};
  std::string text;
  if (!ReadPrivateFile(path, text)) return std::string("cannot read the world file ") + path;
  auto parsed = ParseWorld(text, path);
  if (auto* problem = std::get_if<std::string>(&parsed))
    return std::string("the world file ") + path + " is malformed: " + *problem;
  const auto* live = std::get_if<LiveWorld>(&std::get<World>(parsed).machine);
  if (live == nullptr) return std::string("the world file ") + path + " names no sound server";
  return WorldSoundServer{live->sound_server};
}

}  // namespace kestrune::platform
