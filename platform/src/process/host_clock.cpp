#include "process/host_clock.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

namespace kestrune::platform {
namespace {

constexpr HostTimeBase kAppleSilicon{125, 3};

// Wide enough for a tick count times a 32-bit term.
__extension__ using Wide = unsigned __int128;

bool IsTerm(const nlohmann::json& value) {
  return value.is_number_unsigned() && value.get<uint64_t>() >= 1 &&
         value.get<uint64_t>() <= std::numeric_limits<uint32_t>::max();
}

HostTimeBase ReadHostTimeBase() {
  const char* path = std::getenv("KESTRUNE_PLATFORM_WORLD");
  if (path == nullptr) return kAppleSilicon;
  std::ifstream file(path);
  const nlohmann::json world = nlohmann::json::parse(file, nullptr, false);
  if (!world.is_object() || !world.contains("hostTimeBase")) return kAppleSilicon;
  const nlohmann::json& base = world["hostTimeBase"];
  // The world loader reports a malformed setting; the clock keeps the default.
  if (!base.is_object() || !base.contains("numer") || !base.contains("denom") ||
      !IsTerm(base["numer"]) || !IsTerm(base["denom"]))
    return kAppleSilicon;
  return HostTimeBase{base["numer"].get<uint32_t>(), base["denom"].get<uint32_t>()};
}

}  // namespace

HostTimeBase TheHostTimeBase() {
  static const HostTimeBase base = ReadHostTimeBase();
  return base;
}

uint64_t HostTicksFromNs(uint64_t ns) {
  const HostTimeBase base = TheHostTimeBase();
  return static_cast<uint64_t>(static_cast<Wide>(ns) * base.denom / base.numer);
}

uint64_t NsFromHostTicks(uint64_t ticks) {
  const HostTimeBase base = TheHostTimeBase();
  return static_cast<uint64_t>(static_cast<Wide>(ticks) * base.numer / base.denom);
}

}  // namespace kestrune::platform
