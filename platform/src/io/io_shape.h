// What a device's IO looks like to its IOProcs: the streams' channels, rates and buffer layouts,
// and the cycle size. Plain values, so that any machine can describe its devices with them.
#pragma once

#include <cstdint>
#include <optional>

#include "machine/stream_format.h"

namespace kestrune::platform {

struct IoShape {
  double rate = 48000.0;  // the device's clock: its output's rate when it has one
  uint32_t buffer_frames = 480;
  // One direction each; IOProcs always get 32-bit floats, whatever sample format it reports.
  std::optional<StreamFormat> input;
  std::optional<StreamFormat> output;
  bool missing_input = false;  // IOProcs get a null input buffer list (a fault switch)
  bool operator==(const IoShape& other) const = default;
};

}  // namespace kestrune::platform
