// An audio engine's sound on a sound server: a playback stream on the engine's output device that
// plays the engine's mix, and optionally a record stream on its input device whose samples the
// render hears a cycle at a time (`Hear`), with the streams' latencies so that an echo
// canceller's reference can be aligned with the microphone.
//
// With a microphone, each cycle it records renders an output cycle at once (what it heard is
// processed without waiting for the output's next request), which the playback stream then
// plays from a short queue (RenderedCycles); without one, or once it went away, the playback
// stream's requests render.
//
// Threads: `render` runs on the record stream's IO thread, or the playback stream's (one at a
// time), never on libpulse's main-loop thread and never with the libpulse lock held. `Hear` is for
// the rendering thread. `End` may come from any thread, also from inside `render` or `ended`; a
// new pair may be opened right after.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kestrune_pulse/session.h"
#include "kestrune_pulse/streams.h"

namespace kestrune::platform::live {

struct EngineStreamsConfig {
  std::string output;        // the sink the engine plays to
  std::string input;         // the source it records from; "" = no microphone
  uint32_t output_rate = 0;  // 0: the output device's rate
  uint32_t input_rate = 0;   // 0: the input device's rate
};

// Microseconds, as last reported: how far ahead of playing a cycle is handed to the playback
// stream (playback), how long a recorded sample takes to reach the record stream's callback
// (record), how long it then waited in the queue before `Hear` handed it out (queued, counted
// from the start of the pop), and how long a cycle rendered for the microphone waited to be
// handed to the playback stream (rendered; 0 without a microphone).
struct EngineLatencies {
  uint64_t playback_us = 0;
  uint64_t record_us = 0;
  uint64_t queued_us = 0;
  uint64_t rendered_us = 0;
  // How much later than the render the microphone hears it, for aligning a canceller's reference:
  // when the last heard cycle plays, less when the samples heard with it were captured (both on
  // the monotonic clock, from the streams' timing). 0 until the microphone is heard.
  int64_t echo_delay_us = 0;
};

class EngineStreams {
 public:
  // Fills `frames` frames of `channels` interleaved floats; `sample_time`: frames rendered before.
  using Render = std::function<void(float* interleaved, size_t frames, uint32_t channels,
                                    uint64_t sample_time)>;

  // Opens the pair (the playback stream first, so that it runs when the microphone's first cycle
  // renders). The output plays at the device's channel count; the microphone is recorded mono
  // (the server mixes the device's channels down). `ended` is called once, on an IO thread, when
  // either stream ends under the pair (its device or the server went away); the owner then ends
  // the pair. Null with a one-line `error` when a device is unknown or a stream does not open.
  static std::unique_ptr<EngineStreams> Open(Session& session, const EngineStreamsConfig& config,
                                             Render render, StreamEnded ended, std::string& error);
  ~EngineStreams();
  EngineStreams(const EngineStreams&) = delete;
  EngineStreams& operator=(const EngineStreams&) = delete;

  // Stops both streams: once it returns `render` and `ended` are not running (unless it was
  // called from inside them, where the current call finishes). A second call does nothing.
  void End();

  // Writes `count` samples at `rate` of what the microphone recorded, one render cycle's worth per
  // cycle (see MicrophoneQueue for the alignment); silence without a microphone or where it
  // delivered nothing yet. Returns how many samples came from the microphone. Never blocks.
  size_t Hear(size_t count, double rate, float* microphone);

  EngineLatencies Latencies() const;
  uint32_t OutputRate() const { return output_rate_; }
  uint32_t OutputChannels() const { return output_channels_; }
  uint32_t InputRate() const;  // 0 without a microphone

  struct Shared;

 private:
  EngineStreams() = default;
  std::shared_ptr<Shared> shared_;  // also held by the streams' callbacks
  std::unique_ptr<RecordStream> record_;
  std::unique_ptr<PlaybackStream> playback_;
  uint32_t output_rate_ = 0;
  uint32_t output_channels_ = 0;
  std::atomic<bool> ended_{false};
};

}  // namespace kestrune::platform::live
