/*
 * Finds the world file through the environment and turns it into a World, or into a single line
 * saying why it could not be read or parsed.
 */
#include "config/named_world.h"

#include <cstdlib>

#include "common/private_files.h"

namespace kestrune::platform {

std::string NamedWorldPath() {
  const char* path = std::getenv("KESTRUNE_PLATFORM_WORLD");
  return path == nullptr ? std::string() : std::string(path);
}

std::variant<World, std::string> ReadWorldFile(const std::string& path) {
  std::string text;
  if (!ReadPrivateFile(path, text)) return "cannot read the world file " + path;
  // The path goes along because relative file names inside the world are resolved against its
  // directory.
  auto parsed = ParseWorld(text, path);
  if (auto* problem = std::get_if<std::string>(&parsed))
    return "the world file " + path + " is malformed: " + *problem;
  return parsed;
}

}  // namespace kestrune::platform
