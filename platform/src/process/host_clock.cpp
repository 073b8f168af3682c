/*
 * Converts between nanoseconds and host ticks with a single ratio, settled by the first caller and
 * shared by both directions. A reader registered after that has no effect.
 */
#include "process/host_clock.h"

#include <atomic>

namespace kestrune::platform {
namespace {

constexpr HostTimeBase kAppleSilicon{125, 3};

// Wide enough for a tick count times a 32-bit term.
__extension__ using Wide = unsigned __int128;

std::atomic<HostTimeBaseReader> registered_reader{nullptr};

HostTimeBase ReadHostTimeBase() {
  const HostTimeBaseReader reader = registered_reader.load(std::memory_order_acquire);
  const std::optional<HostTimeBase> base = reader ? reader() : std::nullopt;
  return base.value_or(kAppleSilicon);
}

}  // namespace

void SetHostTimeBaseReader(HostTimeBaseReader reader) {
  registered_reader.store(reader, std::memory_order_release);
}

HostTimeBase TheHostTimeBase() {
  static const HostTimeBase base = ReadHostTimeBase();
  return base;
}

// Multiplies before dividing and rounds down: at 125/3, 100 ns gives 100 * 3 / 125 = 2 ticks,
// which convert back to 83 ns, so a round trip may lose time.
uint64_t HostTicksFromNs(uint64_t ns) {
  const HostTimeBase base = TheHostTimeBase();
  return static_cast<uint64_t>(static_cast<Wide>(ns) * base.denom / base.numer);
}

uint64_t NsFromHostTicks(uint64_t ticks) {
  const HostTimeBase base = TheHostTimeBase();
  return static_cast<uint64_t>(static_cast<Wide>(ticks) * base.numer / base.denom);
}

}  // namespace kestrune::platform
