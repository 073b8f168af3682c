// The main thread's run loop. Nothing is scheduled on it in the stand-in; running it only
// passes time, and a world's "runLoopHoldMs" makes each pass last at least that long, so that
// callers can be tested against a run loop that stalls.
#pragma once

#include <chrono>

namespace kestrune::platform {

class RunLoop {
 public:
  // Runs the main run loop until `deadline` (or longer while the world holds it).
  static void RunMainUntil(std::chrono::steady_clock::time_point deadline);
};

}  // namespace kestrune::platform
