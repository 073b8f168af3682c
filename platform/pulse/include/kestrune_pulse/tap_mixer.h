// A tap's mix on a sound server: one record stream per tapped playback stream, on its sink's
// monitor limited to that stream (pa_stream_set_monitor_stream), mixed in cycles of 10 ms. A
// record stream on the whole monitor of the tap's sink paces the mix: every monitor of one sink
// is fed by the same rendering of the sink, so a cycle is mixed once the pacing monitor and every
// tapped stream have brought it, and silence goes on while nothing is tapped.
//
// Threads: the streams' data arrives on libpulse's main-loop thread and is mixed and handed out
// there, with the libpulse lock held, sparing a thread's wake-up per cycle: the cycles callback
// may only copy (a leaf lock at most; no wait, no libpulse call). `ended` runs on a thread of the
// mixer's own, never on libpulse's and never with its lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kestrune_pulse/session.h"
#include "kestrune_pulse/streams.h"
#include "kestrune_pulse/tapped_stream.h"

namespace kestrune::platform::live {

class TapMixer {
 public:
  // The cycles mixed as one arrival of audio made them ready, handed out together: `cycles`
  // cycles of interleaved frames in the mixer's format, one after another, and when each one's
  // first frame played on the sink (monotonic clock, nanoseconds).
  using Cycles =
      std::function<void(const float* interleaved, size_t cycles, const uint64_t* played_host_ns)>;

  // Starts mixing what `plan` names, in `format`. The streams connect in the background: a
  // stream that cannot connect (its playback stream ended meanwhile) is left out. `ended` is
  // called once on the mixer's thread when the pacing monitor ends under the mixer (its sink or
  // the server went away).
  static std::unique_ptr<TapMixer> Open(Session& session, StreamParams format, const TapPlan& plan,
                                        Cycles cycles, StreamEnded ended = {});
  // Stops the mixer's thread and disconnects every stream; no cycle is handed out once it
  // returns. Not from inside a callback.
  ~TapMixer();
  TapMixer(const TapMixer&) = delete;
  TapMixer& operator=(const TapMixer&) = delete;

  // Mixes what `plan` names from now on: streams no longer named are dropped, new ones (and
  // ones whose stream ended, moved to another sink, say) are connected.
  void Follow(const TapPlan& plan);
  // The pacing monitor ended (its sink or the server went away).
  bool Failed() const;
  // Waits until the mix flows: every stream it opened with has brought audio (or ended), or
  // kFlowWait has passed since it opened; whether it flows. Until then no cycle is handed out, so
  // the first one holds every tapped stream: a new record stream brings audio only once the
  // server has linked it to its source, which PipeWire's session manager takes about 75 ms to do
  // (PulseAudio: at once), the pacing monitor and each tapped stream's monitor on their own.
  bool AwaitFlowing();
  static constexpr auto kFlowWait = std::chrono::milliseconds(300);

  struct State;

 private:
  explicit TapMixer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kestrune::platform::live
