/*
 * Looks up named fault statuses in a table that is replaced whole, under one mutex.
 */
#include "faults/fault_switches.h"

namespace kestrune::platform {

std::optional<OSStatus> FaultSwitches::Check(std::string_view name) const {
  LockGuard lock(mutex_);
  if (!switches_) return kAudioHardwareNotRunningError;
  auto found = switches_->find(name);
  if (found == switches_->end()) return std::nullopt;
  return found->second;
}

void FaultSwitches::Replace(std::shared_ptr<const Table> switches) {
  LockGuard lock(mutex_);
  // The old table leaves in the parameter, which is destroyed only after the lock is released.
  switches_.swap(switches);
  version_.fetch_add(1, std::memory_order_release);
}

}  // namespace kestrune::platform
