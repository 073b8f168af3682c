// Host time: mach_absolute_time counts nanoseconds of the monotonic clock, so the time base is
// 1/1.
#pragma once

#include <cstdint>

typedef int kern_return_t;
enum : kern_return_t { KERN_SUCCESS = 0, KERN_INVALID_ARGUMENT = 4 };

struct mach_timebase_info_data_t {
  uint32_t numer;
  uint32_t denom;
};
typedef mach_timebase_info_data_t* mach_timebase_info_t;

extern "C" {
uint64_t mach_absolute_time(void);
kern_return_t mach_timebase_info(mach_timebase_info_t info);
}
