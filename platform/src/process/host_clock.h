// The host clock behind mach_absolute_time: the monotonic clock, counted in host ticks of the
// world's time base. On Apple silicon a tick is 125/3 ns (a 24 MHz counter), on Intel Macs 1 ns;
// the stand-in defaults to the former so that code converting ticks is exercised, and a world may
// choose another with "hostTimeBase": {"numer": N, "denom": D}.
#pragma once

#include <cstdint>
#include <optional>

#include "kestrune_common/monotonic_clock.h"

namespace kestrune::platform {

struct HostTimeBase {
  uint32_t numer;  // nanoseconds = ticks * numer / denom
  uint32_t denom;
};

// Fixed for the life of the process: read from the world file (KESTRUNE_PLATFORM_WORLD) on first
// use, since ticks handed out before a change could not be compared with ticks after it. A world
// without the key, a missing file or a world the loader refuses keeps the default.
HostTimeBase TheHostTimeBase();

// Reads the world file's time base (none: the default). The world file's reader, above the clock,
// registers it while the library loads (config/host_time_base_reader.cpp).
using HostTimeBaseReader = std::optional<HostTimeBase> (*)();
void SetHostTimeBaseReader(HostTimeBaseReader reader);

uint64_t HostTicksFromNs(uint64_t ns);
uint64_t NsFromHostTicks(uint64_t ticks);

}  // namespace kestrune::platform
