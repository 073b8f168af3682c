// The host clock's time base, read with the world file's one parser: the clock sits below the
// world's reader, so the reader registers itself with it while the library loads.
#include <cstdlib>

#include "common/private_files.h"
#include "config/world.h"
#include "process/host_clock.h"

namespace kestrune::platform {
namespace {

std::optional<HostTimeBase> WorldHostTimeBase() {
  const char* path = std::getenv("KESTRUNE_PLATFORM_WORLD");
  std::string text;
  if (path == nullptr || *path == '\0' || !ReadPrivateFile(path, text)) return std::nullopt;
  auto parsed = ParseWorld(text, path);
  const World* world = std::get_if<World>(&parsed);
  return world ? world->host_time_base : std::nullopt;
}

const bool registered = [] {
  SetHostTimeBaseReader(WorldHostTimeBase);
  return true;
}();

}  // namespace
}  // namespace kestrune::platform
