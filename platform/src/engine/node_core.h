// The state behind each node of an audio engine, shared by the node's public handle, its engine
// and the engine's audio thread.
#pragma once

#include <AudioToolbox/AudioUnit.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/tap_point.h"
#include "kestrune_platform/audio_engine.h"

// What an AudioUnit handle points to: the node whose unit it is.
struct ComponentInstanceRecord {
  kestrune::platform::engine::NodeCore* node = nullptr;
};

namespace kestrune::platform::engine {

inline constexpr double kEngineRate = 48000.0;

struct EngineCore;

// A player's queue. Render and the drops run on different threads, so everything is under mutex.
class PlayerQueue {
 public:
  struct Entry {
    std::shared_ptr<PcmBuffer> buffer;
    uint32_t offset = 0;
    PlayerCompletionType type = PlayerCompletionType::kDataPlayedBack;
    PlayerCompletionHandler handler;
  };
  using Done = std::vector<std::pair<PlayerCompletionHandler, PlayerCompletionType>>;

  void Schedule(Entry entry);
  void Play();
  // Drops what is queued; the handlers wait in the dropped list.
  void Stop();
  bool IsPlaying() const;
  // Audio thread: adds up to `count` frames of the queue to `mix` when playing; the handlers of
  // buffers played to their end go to `done`.
  void Render(float* mix, uint32_t count, Done& done);
  // The handlers of dropped buffers, taken out of the list.
  Done TakeDropped();

 private:
  mutable std::mutex mutex_;
  std::deque<Entry> queue_;
  Done dropped_;
  bool playing_ = false;
};

struct NodeCore {
  enum class Kind { kInput, kOutput, kMixer, kPlayer };
  explicit NodeCore(Kind node_kind) : kind(node_kind) { unit.node = this; }

  const Kind kind;
  TapPoint tap;  // input node and main mixer
  ComponentInstanceRecord unit;

  // The engine it is attached to (engine nodes always; players once attached), and whether its
  // output is connected. Guarded by the engine's graph mutex once attached.
  std::weak_ptr<EngineCore> engine;
  std::atomic<bool> attached{false};
  std::atomic<bool> connected{false};

  // Input and output nodes: the device bound through the unit (0: the default one).
  std::atomic<AudioObjectID> bound_device{0};

  // Input node.
  std::atomic<bool> voice_processing{false};
  std::atomic<bool> bypassed{false};
  std::atomic<bool> agc{true};
  std::atomic<bool> advanced_ducking{false};
  std::atomic<long> ducking_level{0};

  // Player node.
  PlayerQueue queue;
};

}  // namespace kestrune::platform::engine
