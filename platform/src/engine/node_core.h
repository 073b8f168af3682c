// The state behind each node of an audio engine, shared by the node's public handle, its engine
// and the engine's audio thread.
#pragma once

#include <AudioToolbox/AudioUnit.h>

#include <atomic>
#include <memory>

#include "engine/player_queue.h"
#include "engine/tap_point.h"
#include "kestrune_platform/audio_engine.h"

// What an AudioUnit handle points to: the node whose unit it is.
struct ComponentInstanceRecord {
  kestrune::platform::engine::NodeCore* node = nullptr;
};

namespace kestrune::platform::engine {

inline constexpr double kEngineRate = 48000.0;

struct EngineCore;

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
