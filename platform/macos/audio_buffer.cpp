// The engine's formats are plain values here as in every build; the engine roles turn them into
// the framework's AVAudioFormat where a call needs one.
#include "kestrune_platform/audio_buffer.h"

#include "role_contract.h"

namespace kestrune::platform {

std::shared_ptr<const AudioFormat> AudioFormat::Create(CommonFormat format, double rate,
                                                       uint32_t channels, bool interleaved) {
  if (!roles::IsSupportedFormat(format, rate, channels, interleaved)) return nullptr;
  return std::make_shared<const AudioFormat>(rate);
}

}  // namespace kestrune::platform
