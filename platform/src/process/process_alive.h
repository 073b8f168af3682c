// Whether a real process exists (it may belong to another user).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cerrno>

namespace kestrune::platform {

inline bool ProcessAlive(pid_t pid) {
  return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

}  // namespace kestrune::platform
