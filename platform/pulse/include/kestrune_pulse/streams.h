// Audio streams on a device of a sound server: a record stream and a playback stream in the
// device's rate and channel count, float samples interleaved, in cycles of 10 ms.
//
// Threads: each stream has an IO thread of its own that runs its callback, never the libpulse
// main-loop thread and never with the libpulse lock held. A stream must be destroyed before its
// session. Destroying it stops the callback first; destroyed from inside its own callback, it is
// disconnected at once and its IO thread leaves when the callback returns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kestrune_pulse/facts.h"
#include "kestrune_pulse/session.h"

namespace kestrune::platform::live {

struct StreamTiming {
  // Record: when the cycle's first frame was captured. Playback: when it will be played.
  // Monotonic clock, nanoseconds.
  uint64_t host_time_ns = 0;
  // The stream's latency as the server last reported it.
  uint64_t latency_us = 0;
  // Frames delivered (record) or produced (playback) before this cycle.
  uint64_t frame_position = 0;
};

// What a stream asks the server for: its rate and channels (32-bit float samples) and how many
// 10 ms cycles a request moves. Not the platform's StreamFormat: the server knows no layouts.
struct StreamParams {
  uint32_t sample_rate = 48000;
  uint32_t channels = 1;
  // Cycles the server hands over (record) or asks for (playback) at a time: more means fewer
  // wake-ups and that many cycles more delay. Callbacks still see one cycle at a time.
  uint32_t cycles_per_request = 1;
  uint32_t FramesPerCycle() const { return sample_rate / 100; }
};

class StreamCore;

// Called once on the stream's IO thread when the stream ends under its owner (its device or the
// server went away), with a one-line reason; not once the owner has destroyed the stream, and not
// for a stream its owner stopped before it failed.
using StreamEnded = std::function<void(const std::string& reason)>;

class RecordStream {
 public:
  using Callback =
      std::function<void(const float* interleaved, size_t frames, const StreamTiming&)>;
  // Records from the source named `device`. Null with a one-line `error` when that fails.
  static std::unique_ptr<RecordStream> Open(
      Session& session, const std::string& device, StreamParams format, Callback callback,
      std::string& error, std::chrono::milliseconds timeout = std::chrono::seconds(3),
      StreamEnded ended = {});
  ~RecordStream();
  // The stream ended under the caller (its device or the server went away).
  bool Failed() const;

 private:
  explicit RecordStream(std::shared_ptr<StreamCore> core);
  std::shared_ptr<StreamCore> core_;
};

class PlaybackStream {
 public:
  // Fills `frames` frames; called a cycle at a time, ahead of play by about the stream's latency.
  using Callback = std::function<void(float* interleaved, size_t frames, const StreamTiming&)>;
  // Fills a cycle straight from the server's request, on libpulse's main-loop thread with its
  // lock held, sparing the IO thread's wake-up: it may only copy what is ready (no lock, no wait,
  // no allocation, no libpulse call). Returns false to leave this cycle and the ones after it
  // to `callback` on the IO thread.
  using DirectFill = std::function<bool(float* interleaved, size_t frames, const StreamTiming&)>;
  static std::unique_ptr<PlaybackStream> Open(
      Session& session, const std::string& device, StreamParams format, Callback callback,
      std::string& error, std::chrono::milliseconds timeout = std::chrono::seconds(3),
      StreamEnded ended = {}, DirectFill direct = {});
  ~PlaybackStream();
  bool Failed() const;

 private:
  explicit PlaybackStream(std::shared_ptr<StreamCore> core);
  std::shared_ptr<StreamCore> core_;
};

}  // namespace kestrune::platform::live
