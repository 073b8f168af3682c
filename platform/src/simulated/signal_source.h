// Generators for the signals a world names: silence, sine, noise, a constant, a WAV file.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "simulated/simulated_world.h"

namespace kestrune::platform {

class SignalSource {
 public:
  virtual ~SignalSource() = default;
  // Adds the next `frames` mono samples at `rate` to `out` (mixing, not overwriting).
  virtual void MixInto(float* out, uint32_t frames, double rate) = 0;
};

// A generator for `spec`. A WAV signal plays the samples read by LoadSignalFiles (or, for a spec
// that was never loaded, reads the file now); a file that cannot be read plays silence and is
// reported once on standard error.
std::unique_ptr<SignalSource> MakeSignalSource(const SignalSpec& spec);

// Reads every WAV file the world's devices and processes play, once per path, so that audio
// threads never touch the file system.
void LoadSignalFiles(SimulatedWorld& world);

}  // namespace kestrune::platform
