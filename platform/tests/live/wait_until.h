// Waiting, bounded, for what another thread or the sound server brings.
#pragma once

#include <chrono>
#include <thread>

namespace kestrune::testing {

// Polls `pred` every 5 ms until it holds (true) or `timeout` has passed (false).
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  for (auto until = std::chrono::steady_clock::now() + timeout; !pred();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kestrune::testing
