/*
 * Decides whether a property call is to fail by walking the faults in order and matching target,
 * selector, scope and kind of call. Each fault has a counter at the same index, so it can let
 * early calls pass.
 */
#include "objects/property_fault.h"

namespace kestrune::platform {
namespace {

bool Concerns(PropertyFault::Call fault, PropertyCall call) {
  using Call = PropertyFault::Call;
  switch (fault) {
    // kAll leaves out kHas and kExists, so existence checks are not hit by it.
    case Call::kAll:
      return call == PropertyCall::kSize || call == PropertyCall::kData ||
             call == PropertyCall::kSet;
    case Call::kHas:
      return call == PropertyCall::kHas;
    case Call::kSize:
      return call == PropertyCall::kSize;
    case Call::kData:
      return call == PropertyCall::kData;
    case Call::kSet:
      return call == PropertyCall::kSet;
  }
  return false;
}

}  // namespace

void PropertyFaults::Use(std::vector<PropertyFault> faults) {
  faults_ = std::move(faults);
  counts_.assign(faults_.size(), 0);
}

std::optional<OSStatus> PropertyFaults::Check(const FaultTarget& target,
                                              const AudioObjectPropertyAddress& address,
                                              PropertyCall call) {
  // With from_call 3, the first two matching calls raise the counter to 1 and 2 and move on to the
  // next fault; the third and later ones return the error.
  for (size_t index = 0; index < faults_.size(); ++index) {
    const PropertyFault& fault = faults_[index];
    // A process target is matched by pid alone; another target needs a fault with no pid and the
    // same name.
    if (target.process != 0 ? fault.process != target.process
                            : fault.process != 0 || fault.object != target.name)
      continue;
    if (fault.selector != address.mSelector &&
        fault.selector != kAudioObjectPropertySelectorWildcard)
      continue;
    if (fault.scope != kAudioObjectPropertyScopeWildcard && fault.scope != address.mScope) continue;
    // Calls before the n-th that matches pass: a caller may read a property once fine and fail
    // on a later read.
    if (Concerns(fault.call, call) && ++counts_[index] >= fault.from_call) return fault.error;
  }
  return std::nullopt;
}

}  // namespace kestrune::platform
