// The named fault switches of the loaded world, as a registry of their own: every machine and
// the pieces above the machines (converters, buffers, the audio engine) ask it, not a machine.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrune::platform {

class FaultSwitches {
 public:
  using Table = std::map<std::string, OSStatus, std::less<>>;

  // The status the switch `name` makes its call fail with; kAudioHardwareNotRunningError while
  // no world is loaded (the world file is malformed, or the first load has not finished).
  std::optional<OSStatus> Check(std::string_view name) const;

  // The switches of a newly applied world; null when the world is lost.
  void Replace(std::shared_ptr<const Table> switches);

  // Changes with every Replace: an audio thread keeps what it read while this stays the same.
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mutex_;  // a leaf: nothing is called while it is held
  std::shared_ptr<const Table> switches_;
  std::atomic<uint64_t> version_{0};
};

// The status the switch `name` makes its call fail with, once the platform is started (the first
// call of the process loads the world).
std::optional<OSStatus> CallFault(std::string_view name);

// The registry itself, once the platform is started.
const FaultSwitches& TheFaultSwitches();

}  // namespace kestrune::platform
