// What the live machine keeps for one process tap: the sink that holds a muting tap's streams,
// what the tap mixes as of the server's latest facts (its plan), and the mixers of the aggregate
// devices running on it, which follow the plan as it changes.
//
// Threads: any thread but libpulse's, never under the machine's lock (the calls wait for the
// server). One change at a time: the feed's lock is held while the held streams move and the
// mixers follow.
#pragma once

#include <memory>
#include <vector>

#include "kestrune_common/annotated_mutex.h"
#include "kestrune_pulse/holding_sink.h"
#include "kestrune_pulse/tap_mixer.h"
#include "kestrune_pulse/tapped_stream.h"

namespace kestrune::platform {

class LiveTapFeed {
 public:
  // `holding`: where a muting tap keeps its streams; null for a tap that does not mute.
  explicit LiveTapFeed(std::unique_ptr<live::HoldingSink> holding);
  ~LiveTapFeed();
  LiveTapFeed(const LiveTapFeed&) = delete;
  LiveTapFeed& operator=(const LiveTapFeed&) = delete;

  // The holding sink, while the feed is open; null otherwise or for a tap that does not mute.
  // Its CameFrom may be asked from any thread.
  const live::HoldingSink* holding() const { return holding_.get(); }
  // What the tap mixes from now on, and the streams a muting tap holds (each with the sink it
  // came from). Nothing once the feed is closed.
  void Apply(const live::TapPlan& plan, const std::vector<live::TappedStream>& hold);
  // A mixer of the current plan in `format`, following the plan from now on; null once the feed
  // is closed. `session` must outlive the mixer.
  std::shared_ptr<live::TapMixer> OpenMixer(live::Session& session, live::StreamParams format,
                                            live::TapMixer::Cycles cycles, live::StreamEnded ended);
  // The tap is gone, or its session is: the held streams go back to where they came from and
  // the holding sink is unloaded. Mixers opened before keep their last plan.
  void Close();

 private:
  Mutex mutex_;
  // Set at construction, reset by Close under mutex_; holding() reads it without the lock.
  std::unique_ptr<live::HoldingSink> holding_;
  bool closed_ GUARDED_BY(mutex_) = false;
  live::TapPlan plan_ GUARDED_BY(mutex_);
  std::vector<std::weak_ptr<live::TapMixer>> mixers_ GUARDED_BY(mutex_);
};

}  // namespace kestrune::platform
