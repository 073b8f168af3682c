/*
 * Frees client slots, looks for running outsiders and idles the device; the lock-free IO path also
 * touches the ID mirror, mark and ring, so those change through shared or atomic stores.
 */
#include "IoAccounting.h"

#include "LoopbackRing.h"
#include "SharedWords.h"

void FreeClientSlot(KestruneDriverState& state, std::uint32_t slotIndex) {
  state.clientSlots[slotIndex] = ClientSlot{};
  StoreShared(state.trustedClientIds[slotIndex], 0);
}

bool AnyOutsideClientRunning(const KestruneDriverState& state) {
  for (const ClientSlot& slot : state.clientSlots) {
    if (slot.inUse && slot.ioCount > 0 && !slot.trusted) return true;
  }
  return false;
}

bool ClearExternalReadMark(KestruneDriverState& state) {
  // One exchange both reads and clears, so a mark set concurrently is either reported here or
  // survives.
  return state.lastExternalReadHostTime.exchange(0, std::memory_order_relaxed) != 0;
}

bool EnterIdleState(KestruneDriverState& state) {
  state.isRunning.store(false, std::memory_order_relaxed);
  const bool markCleared = ClearExternalReadMark(state);
  ClearRing(state);
  return markCleared;
}
