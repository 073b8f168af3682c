// Files the stand-in opens for itself (world files, /proc entries, WAV signals, recordings and room
// responses, bundle files) go to descriptors above 9, closed on exec: a program started without
// descriptor 3 (or any low one) must never find one of the stand-in's files there, and children
// must not inherit them.
#pragma once

#include <sndfile.h>
#include <sys/types.h>

#include <string>

namespace kestrune::platform {

inline constexpr int kLowestPrivateDescriptor = 10;

// open(2) with O_CLOEXEC, moved to a descriptor of at least 10; -1 with errno on failure.
int OpenPrivate(const std::string& path, int flags, mode_t mode = 0644);
// The whole file; false with errno set on failure.
bool ReadPrivateFile(const std::string& path, std::string& text);
// sf_open through such a descriptor (closed by sf_close, or on failure).
SNDFILE* OpenSoundFile(const std::string& path, int mode, SF_INFO* info);

}  // namespace kestrune::platform
