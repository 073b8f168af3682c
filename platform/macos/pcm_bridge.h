// Copies between the roles' PCM buffers and the framework's AVAudioPCMBuffer, always 32-bit float,
// one channel, non-interleaved.
#pragma once

#import <AVFAudio/AVFAudio.h>

#include "kestrune_platform/audio_buffer.h"

namespace kestrune::platform::macos {

// The framework's format for a role format; nil when the framework refuses it.
AVAudioFormat* NativeFormat(const AudioFormat& format);
// A framework buffer holding `buffer`'s frames; nil when it cannot be made.
AVAudioPCMBuffer* NativeCopy(const PcmBuffer& buffer);
// A role buffer holding `buffer`'s frames, which must be in the role's kind of format; null
// otherwise.
std::shared_ptr<PcmBuffer> RoleCopy(AVAudioPCMBuffer* buffer);

}  // namespace kestrune::platform::macos
