#pragma once

#include <cstddef>

#include "wav_io.h"

namespace kestrune::aecfile {

struct RunResult {
  MonoAudio output;    // 16 kHz
  size_t clipped = 0;  // input samples outside [-1, 1] that were clipped before processing
};

// Runs a library processor in `mode` over whole signals, one 10 ms frame at a time. Render and
// capture must have the same rate and length; a last partial frame is padded with silence and
// the output trimmed to the input's duration. With `timed`, the render goes through the
// library's timestamped render store instead: each render frame is pushed as a packet one frame
// ahead of the capture frame that is processed against it, as a player would deliver it. Throws
// std::runtime_error on a mismatch or when the library refuses a frame.
RunResult RunProcessor(int mode, const MonoAudio& render, const MonoAudio& capture,
                       bool timed = false);

}  // namespace kestrune::aecfile
