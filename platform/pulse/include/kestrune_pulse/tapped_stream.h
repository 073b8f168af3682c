// What a tap takes from a sound server: playback streams (sink inputs), each with the sink it
// plays on, and the monitor that paces the tap's mix.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::platform::live {

struct TappedStream {
  uint32_t index = 0;  // the playback stream's (sink input's) index
  uint32_t sink = 0;   // the sink it plays on (a muting tap's: the sink it came from)
  bool operator==(const TappedStream&) const = default;
};

// What a tap mixes: the monitor source of the sink its streams play on, which paces the mix and
// keeps it going while none of them plays ("" when the sink is gone: nothing is mixed), and the
// streams.
struct TapPlan {
  std::string clock_source;
  std::vector<TappedStream> streams;
  bool operator==(const TapPlan&) const = default;
};

}  // namespace kestrune::platform::live
