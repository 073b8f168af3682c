/*
 * Serves host time from the monotonic clock in nanoseconds, with a 1/1 timebase, so converting
 * ticks to nanoseconds leaves them unchanged.
 */
#include <mach/mach_time.h>

#include <ctime>

extern "C" {

uint64_t mach_absolute_time(void) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

kern_return_t mach_timebase_info(mach_timebase_info_t info) {
  if (info == nullptr) return KERN_INVALID_ARGUMENT;
  info->numer = 1;  // host ticks are nanoseconds
  info->denom = 1;
  return KERN_SUCCESS;
}
}
