// The monotonic clock in nanoseconds: what the machines, the host clock and the sound server's
// streams all stamp audio with, so their times compare. Header-only, so that the libpulse layer
// shares it without linking the platform.
#pragma once

#include <time.h>

#include <cstdint>

namespace kestrune::platform {

inline uint64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace kestrune::platform
