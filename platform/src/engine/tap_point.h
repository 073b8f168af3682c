// A tap on one node's bus: collects the frames the engine's audio thread feeds it into buffers of
// the tap's size and hands each full one to the tap's block. The buffers come from a pool made
// when the tap is installed: a buffer the block keeps is left to it, and the next block gets one
// the blocks have let go of, so a block allocates nothing unless its blocks keep more buffers
// than the pool holds.
#pragma once

#include <CoreAudio/CoreAudioTypes.h>

#include <memory>
#include <thread>
#include <vector>

#include "kestrune_common/annotated_mutex.h"
#include "kestrune_platform/audio_engine.h"

namespace kestrune::platform::engine {

class TapPoint {
 public:
  OSStatus Install(uint32_t size, NodeTapBlock block);
  // Waits for a Feed in progress on another thread, so that the block is not running and is not
  // called again once it returns; a block may remove its own tap.
  void Remove();
  bool Installed() const;
  // Audio thread: `count` samples whose first one is at engine sample time `sample_time`.
  void Feed(const float* samples, uint32_t count, double sample_time);

 private:
  struct Tap {
    uint32_t size = 0;
    NodeTapBlock block;
    std::shared_ptr<const AudioFormat> format;
    std::vector<std::shared_ptr<PcmBuffer>> pool;
    size_t filling = 0;  // the pool's buffer being filled
  };
  // Moves `tap.filling` to a pool buffer no block holds any more, making one if there is none.
  static void NextBuffer(Tap& tap);
  void FeedTap(const std::shared_ptr<Tap>& tap, const float* samples, uint32_t count,
               double sample_time);
  mutable Mutex mutex_;  // guards tap_ and calling_; never held while a block runs
  CondVar call_ended_;
  std::shared_ptr<Tap> tap_ GUARDED_BY(mutex_);
  // The thread feeding the tap now, if any (the engine's audio thread feeds one cycle at a time):
  // Remove waits for its Feed to end instead of a lock held through the block.
  std::thread::id calling_ GUARDED_BY(mutex_);
};

}  // namespace kestrune::platform::engine
