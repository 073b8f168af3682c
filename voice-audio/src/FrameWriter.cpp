/*
 * Writes frames to a descriptor that must not block, treating a reader that cannot take the bytes
 * now as the end of the run.
 */
#include "FrameWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "Failure.h"

void WriteWholeFrame(int fd, const void* data, size_t size) {
  const auto* next = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t written = write(fd, next, size);
    if (written > 0) {
      next += written;
      size -= static_cast<size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      // Part of the frame may already be out, so the caller cannot resume with a new frame.
      throw Failure{"consumer-stalled"};
    }
  }
}

void MakeNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}
