/*
 * Decides whether another program is reading the input, going from cheap tests to costly ones. The
 * running flag and the time of the last outside read are atomics and settle the idle case without
 * a lock; only a recent read leads to the scan of the client slots under stateMutex.
 */
#include "ExternalReader.h"

#include <mach/mach_time.h>

#include <mutex>

namespace {
constexpr Float64 kRecentReadNanoseconds = 500000000.0;
}  // namespace

bool IsExternalReaderActive(KestruneDriverState& state, pid_t callerPid) {
  if (!state.isRunning.load(std::memory_order_relaxed)) return false;
  const std::uint64_t lastRead = state.lastExternalReadHostTime.load(std::memory_order_relaxed);
  if (lastRead == 0) return false;
  const std::uint64_t now = mach_absolute_time();
  // A read stamped just after now was taken counts as recent; subtracting it would wrap to a huge
  // age.
  if (now >= lastRead) {
    const Float64 elapsed = static_cast<Float64>(now - lastRead) *
                            static_cast<Float64>(state.timebaseNumer) /
                            static_cast<Float64>(state.timebaseDenom);
    if (elapsed > kRecentReadNanoseconds) return false;
  }

  std::lock_guard lock(state.stateMutex);
  for (const ClientSlot& slot : state.clientSlots) {
    if (!slot.inUse || slot.ioCount == 0 || slot.trusted) continue;
    // A reader in the asking process itself does not count as outside.
    if (callerPid < 2 || callerPid != slot.processId) return true;
  }
  return false;
}
