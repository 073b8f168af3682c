// The plug-in host's question to the world file: which sound server it names.
#include "kestrune_plugin_host/world_sound_server.h"

#include "config/named_world.h"

namespace kestrune::platform {

std::variant<WorldSoundServer, std::string> ReadWorldSoundServer() {
  const std::string path = NamedWorldPath();
  if (path.empty()) return WorldSoundServer{};
  auto read = ReadWorldFile(path);
  if (auto* problem = std::get_if<std::string>(&read)) return *problem;
  const auto* live = std::get_if<LiveWorld>(&std::get<World>(read).machine);
  if (live == nullptr) return "the world file " + path + " names no sound server";
  return WorldSoundServer{live->sound_server};
}

}  // namespace kestrune::platform
