// A tap on one node's bus: collects the frames the engine's audio thread feeds it into buffers of
// the tap's size and hands each full one to the tap's block.
#pragma once

#include <CoreAudio/CoreAudioTypes.h>

#include <memory>
#include <mutex>

#include "kestrune_platform/audio_engine.h"

namespace kestrune::platform::engine {

class TapPoint {
 public:
  OSStatus Install(uint32_t size, NodeTapBlock block);
  // Waits for a block call in progress on another thread.
  void Remove();
  bool Installed() const;
  // Audio thread: `count` samples whose first one is at engine sample time `sample_time`.
  void Feed(const float* samples, uint32_t count, double sample_time);

 private:
  struct Tap {
    uint32_t size = 0;
    NodeTapBlock block;
    std::shared_ptr<PcmBuffer> filling;
  };
  // Held while a block runs, so Remove waits for it; recursive, so a block may remove its tap.
  std::recursive_mutex call_mutex_;
  mutable std::mutex mutex_;  // guards tap_
  std::shared_ptr<Tap> tap_;
};

}  // namespace kestrune::platform::engine
