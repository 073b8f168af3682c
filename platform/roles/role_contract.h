// What the roles promise on every platform, written once: the stand-in (src/) and the macOS
// roles (macos/) both compile roles/*.cpp, and check their callers' requests here.
#pragma once

#include <CoreFoundation/CFBase.h>

#include <cstdint>
#include <memory>

#include "kestrune_platform/audio_buffer.h"

namespace kestrune::platform::roles {

// The engine runs at 48 kHz; its taps deliver that rate, mono.
inline constexpr double kEngineRate = 48000.0;

// Whether AudioFormat::Create describes such a format: 32-bit float, mono, non-interleaved, a
// finite rate from 1 Hz to 768 kHz.
bool IsSupportedFormat(CommonFormat format, double rate, uint32_t channels, bool interleaved);

// The status AudioNode::InstallTap gives a request before it touches the node: on a node that
// cannot be tapped, another bus than 0, a size of 0 or over 192000 frames, no block, or a format
// other than the engine's. noErr: the request may go on.
OSStatus TapRequestStatus(bool tappable_node, uint32_t bus, uint32_t buffer_size,
                          const std::shared_ptr<const AudioFormat>& format, bool has_block);

}  // namespace kestrune::platform::roles
