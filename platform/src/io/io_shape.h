// What a device's IO looks like to its IOProcs: the streams' channels, rates and buffer layouts,
// and the cycle size. Plain values, so that any machine can describe its devices with them.
#pragma once

#include <cstdint>
#include <optional>

namespace kestrune::platform {

// How a stream's samples reach IOProcs: one interleaved buffer, one buffer per channel, or one
// buffer per channel with the later ones a frame short (a malformed delivery).
enum class IoLayout { kInterleaved, kSeparate, kSeparateUneven };

// One direction of a device's IO; IOProcs always get 32-bit floats.
struct IoStream {
  uint32_t channels = 2;
  double rate = 48000.0;
  IoLayout layout = IoLayout::kInterleaved;
  bool operator==(const IoStream& other) const = default;
};

struct IoShape {
  double rate = 48000.0;  // the device's clock: its output's rate when it has one
  uint32_t buffer_frames = 480;
  std::optional<IoStream> input;
  std::optional<IoStream> output;
  bool missing_input = false;  // IOProcs get a null input buffer list (a fault switch)
  bool operator==(const IoShape& other) const = default;
};

}  // namespace kestrune::platform
