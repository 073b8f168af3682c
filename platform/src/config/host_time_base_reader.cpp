// The host clock's time base, read with the world file's one parser: the clock sits below the
// world's reader, so the reader registers itself with it while the library loads.
#include "config/named_world.h"
#include "process/host_clock.h"

namespace kestrune::platform {
namespace {

std::optional<HostTimeBase> WorldHostTimeBase() {
  const std::string path = NamedWorldPath();
  if (path.empty()) return std::nullopt;
  auto read = ReadWorldFile(path);
  const World* world = std::get_if<World>(&read);
  return world ? world->host_time_base : std::nullopt;
}

const bool registered = [] {
  SetHostTimeBaseReader(WorldHostTimeBase);
  return true;
}();

}  // namespace
}  // namespace kestrune::platform
