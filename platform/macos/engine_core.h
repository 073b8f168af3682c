// What the engine and node handles of audio_engine.h hold on macOS: the framework's objects.
#pragma once

#import <AVFAudio/AVFAudio.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "kestrune_platform/audio_engine.h"

namespace kestrune::platform::engine {

// The engine mixes mono at 48 kHz, as the helpers ask of it.
inline constexpr double kEngineRate = 48000;

// One installed tap: the helper's block, and what turns the node's buffers (in whatever format
// and size the framework chooses) into the format the helper asked for.
struct TapState {
  std::mutex mutex;  // held while the block runs, so RemoveTap can wait for it
  bool live = true;
  std::atomic<std::thread::id> delivering{};
  NodeTapBlock block;
  AVAudioFormat* format = nil;          // what the helper receives
  AVAudioConverter* converter = nil;    // from the node's format, made when first needed
  AVAudioFormat* converter_from = nil;  // the format the converter was made for
};

struct NodeCore {
  enum class Kind { kInput, kOutput, kMixer, kPlayer };
  NodeCore(Kind kind, AVAudioNode* node) : kind(kind), node(node) {}

  const Kind kind;
  AVAudioNode* const node;
  std::atomic<bool> connected{false};  // a player, once connected to the mixer
  std::mutex tap_mutex;
  std::shared_ptr<TapState> tap;
};

struct EngineCore {
  AVAudioEngine* engine = nil;
};

// Delivers one node buffer to a tap's block, converted to the tap's format.
void DeliverTap(TapState& tap, AVAudioPCMBuffer* buffer, AVAudioTime* when);

}  // namespace kestrune::platform::engine
