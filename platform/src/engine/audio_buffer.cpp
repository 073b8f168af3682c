#include "kestrune_platform/audio_buffer.h"

#include "faults/fault_switches.h"
#include "role_contract.h"

namespace kestrune::platform {

// The stand-in can be made to refuse a format it supports (the world's "formatCreate" fault).
std::shared_ptr<const AudioFormat> AudioFormat::Create(CommonFormat format, double rate,
                                                       uint32_t channels, bool interleaved) {
  if (!roles::IsSupportedFormat(format, rate, channels, interleaved)) return nullptr;
  if (CallFault("formatCreate")) return nullptr;
  return std::make_shared<const AudioFormat>(rate);
}

}  // namespace kestrune::platform
