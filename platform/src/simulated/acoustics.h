// The room the simulated devices share: what each output device has played (its mix, mono), so
// that a microphone can hear it back as an echo with a delay, a gain and a room impulse response.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kestrune_common/annotated_mutex.h"
#include "simulated/simulated_world.h"

namespace kestrune::platform {

// One output device's mix since it last started, in frames of the device's rate. Written by the
// device's audio thread once per cycle, read by any microphone's.
class OutputHistory {
 public:
  // Makes room for what a run at `rate` keeps, before the run starts (off the audio thread).
  void Reserve(double rate);
  // Forgets what was played; frame 0 is the next one appended, played at host time `start_ns`.
  // Allocates nothing once room for `rate` was reserved.
  void Restart(double rate, uint64_t start_ns);
  // Appends one cycle of interleaved frames, mixed down to mono.
  void Append(const float* interleaved, uint32_t frames, uint32_t channels);
  // Frames appended since the restart.
  int64_t Written() const;
  double Rate() const;
  uint64_t StartNs() const;
  // Samples at fractional frame positions first, first + step, ... (linear interpolation); 0
  // where nothing was played or what was played is older than the kept 10 s.
  void Read(double first, double step, uint32_t count, float* out) const;

 private:
  mutable Mutex mutex_;
  double rate_ GUARDED_BY(mutex_) = 48000.0;
  uint64_t start_ns_ GUARDED_BY(mutex_) = 0;
  int64_t written_ GUARDED_BY(mutex_) = 0;
  std::vector<float> ring_ GUARDED_BY(mutex_);
  static size_t RingFrames(double rate);
  float SampleLocked(int64_t frame) const REQUIRES(mutex_);
};

// The history of the output device with UID `uid` (made on first use; lives as long as the
// process).
std::shared_ptr<OutputHistory> HistoryOf(const std::string& uid);

// Adds to `mono` the echo that `echo` describes, for `count` microphone samples at `rate` whose
// first one lies at frame `first` of the history (fractional, in the history's frames); `state`
// caches the room response at the microphone's rate.
class EchoPath {
 public:
  void Mix(const EchoSpec& echo, const OutputHistory& history, double first, double rate,
           uint32_t count, float* mono);

 private:
  const std::vector<float>* RoomAt(const EchoSpec& echo, double rate);
  std::shared_ptr<const std::vector<float>> room_source_;
  double room_for_rate_ = 0;
  std::vector<float> room_;
  std::vector<float> delayed_;
};

}  // namespace kestrune::platform
