/*
 * Answers the Mach time calls from the host clock, so that the ticks and the ratio callers convert
 * them with agree.
 */
#include <mach/mach_time.h>

#include "process/host_clock.h"

extern "C" {

uint64_t mach_absolute_time(void) {
  return kestrune::platform::HostTicksFromNs(kestrune::platform::MonotonicNs());
}

kern_return_t mach_timebase_info(mach_timebase_info_t info) {
  if (info == nullptr) return KERN_INVALID_ARGUMENT;
  const kestrune::platform::HostTimeBase base = kestrune::platform::TheHostTimeBase();
  info->numer = base.numer;
  info->denom = base.denom;
  return KERN_SUCCESS;
}
}
