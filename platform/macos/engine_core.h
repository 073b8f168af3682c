// What the engine and node handles of audio_engine.h hold on macOS: the framework's objects.
#pragma once

#import <AVFAudio/AVFAudio.h>

#include <atomic>
#include <memory>
#include <thread>

#include "kestrune_common/annotated_mutex.h"
#include "kestrune_platform/audio_engine.h"

namespace kestrune::platform::engine {

// The engine mixes mono at 48 kHz, as the helpers ask of it.
inline constexpr double kEngineRate = 48000;

// One installed tap: the helper's block, and what turns the node's buffers (in whatever format
// and size the framework chooses) into the format the helper asked for.
struct TapState {
  Mutex mutex;  // held while the block runs, so RemoveTap can wait for it
  // Under mutex, but not GUARDED_BY it: RemoveTap called from the block itself clears it under
  // the lock its own thread holds further up, where the analysis cannot see it held.
  bool live = true;
  std::atomic<std::thread::id> delivering{};
  NodeTapBlock block;
  AVAudioFormat* format = nil;  // what the helper receives
  // From the node's format, made when first needed.
  AVAudioConverter* converter GUARDED_BY(mutex) = nil;
  AVAudioFormat* converter_from GUARDED_BY(mutex) = nil;  // the format it was made for
};

struct NodeCore {
  enum class Kind { kInput, kOutput, kMixer, kPlayer };
  NodeCore(Kind kind, AVAudioNode* node) : kind(kind), node(node) {}

  const Kind kind;
  AVAudioNode* const node;
  std::atomic<bool> connected{false};  // a player, once connected to the mixer
  Mutex tap_mutex;
  std::shared_ptr<TapState> tap GUARDED_BY(tap_mutex);
};

struct EngineCore {
  AVAudioEngine* engine = nil;
};

// Delivers one node buffer to a tap's block, converted to the tap's format.
void DeliverTap(TapState& tap, AVAudioPCMBuffer* buffer, AVAudioTime* when);

}  // namespace kestrune::platform::engine
