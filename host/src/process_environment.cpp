/*
 * Hands out the live environment array, not a copy, by a platform-specific route.
 */
#include "process_environment.h"

#if defined(__APPLE__)
#include <crt_externs.h>
#else
extern "C" char** environ;
#endif

namespace kestrune::host {

char** ProcessEnvironment() {
#if defined(__APPLE__)
  return *_NSGetEnviron();
#else
  return environ;
#endif
}

}  // namespace kestrune::host
