// Whole PCM frames onto a non-blocking descriptor, never waiting for the reader.
#pragma once

#include <cstddef>

// Writes all size bytes, retrying only after EINTR. A zero write, EAGAIN (the reader is not
// keeping up), EPIPE or any other error throws Failure "consumer-stalled" at once.
void WriteWholeFrame(int fd, const void* data, size_t size);

// Adds O_NONBLOCK to the descriptor's status flags.
void MakeNonBlocking(int fd);
