// The audio engine and its nodes (the target's engine, input node, output node, mixer node and
// player node roles). An engine plays its player nodes through its main mixer to the output
// device it is bound to and hears the input device it is bound to through its input node, with
// voice processing that removes the engine's own playback from what the microphone hears.
//
// In the stand-in everything the engine does while running happens on one audio thread per engine,
// paced by the output device's IO cycles: player completions, the main mixer's tap and the input
// node's tap. The target uses threads of its own choosing; callers assume no particular thread.
#pragma once

#include <AudioToolbox/AudioUnit.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "kestrune_platform/audio_buffer.h"

namespace kestrune::platform {

namespace engine {
struct NodeCore;
struct EngineCore;
}  // namespace engine

// Receives one buffer of frames from a node's bus (see AudioNode::InstallTap).
using NodeTapBlock =
    std::function<void(const std::shared_ptr<PcmBuffer>& buffer, const AudioTime& when)>;

class AudioNode {
 public:
  virtual ~AudioNode();
  AudioNode(const AudioNode&) = delete;
  AudioNode& operator=(const AudioNode&) = delete;

  // Installs a tap on output bus `bus`: `block` receives buffers in `format` (null: the engine
  // format) while the engine runs. `bufferSize` is a request: the target delivers buffers of the
  // size it chooses (commonly 100 ms and more) on a thread of its own, so a block takes any size.
  // The input node's tap delivers the (voice-processed) microphone, the main mixer's tap the mix
  // sent to the output device. Fails with kAudioUnitErr_InvalidElement for a bus other than 0,
  // kAudioUnitErr_CannotDoInCurrentContext for a node without a tap point (players, the output
  // node) or a bus that already has a tap, kAudioUnitErr_InvalidParameter for a size of 0 or
  // above 192000, and kAudioUnitErr_FormatNotSupported for a format other than the engine's.
  OSStatus InstallTap(uint32_t bus, uint32_t bufferSize, std::shared_ptr<const AudioFormat> format,
                      NodeTapBlock block);
  // Removes the tap. Once it returns the block is not running (unless this is called from the
  // block itself) and is not called again; frames it had not yet delivered are dropped.
  void RemoveTap(uint32_t bus);

  const std::shared_ptr<engine::NodeCore>& core() const { return core_; }

 protected:
  explicit AudioNode(std::shared_ptr<engine::NodeCore> core);

 private:
  std::shared_ptr<engine::NodeCore> core_;
};

// Values of the target's ducking level.
enum class DuckingLevel : long { kDefault = 0, kMin = 10, kMid = 20, kMax = 30 };

struct OtherAudioDuckingConfiguration {
  bool enableAdvancedDucking = false;
  DuckingLevel duckingLevel = DuckingLevel::kDefault;
};

class InputNode final : public AudioNode {
 public:
  // Voice processing: with it enabled and not bypassed, the input node delivers the microphone
  // after an echo canceller has removed the engine's own playback. Fails (nothing changes) while
  // the engine runs (kAudioUnitErr_CannotDoInCurrentContext) and with the world's
  // "voiceProcessing" fault.
  OSStatus SetVoiceProcessingEnabled(bool enabled);
  bool IsVoiceProcessingEnabled() const;
  // Bypassed voice processing passes the raw microphone, echo and all. May change at any time.
  void SetVoiceProcessingBypassed(bool bypassed);
  bool IsVoiceProcessingBypassed() const;
  // Kept and read back; the stand-in applies no gain control.
  void SetVoiceProcessingAGCEnabled(bool enabled);
  bool IsVoiceProcessingAGCEnabled() const;
  // Other-audio ducking; exists from OS version 14 on. Before that (or while the world is
  // malformed) setting it does nothing and reading it gives the default configuration.
  void SetVoiceProcessingOtherAudioDuckingConfiguration(OtherAudioDuckingConfiguration config);
  OtherAudioDuckingConfiguration VoiceProcessingOtherAudioDuckingConfiguration() const;
  // The input unit: its kAudioOutputUnitProperty_CurrentDevice element 1 binds the input device.
  AudioUnit GetAudioUnit() const;

  explicit InputNode(std::shared_ptr<engine::NodeCore> core) : AudioNode(std::move(core)) {}
};

class OutputNode final : public AudioNode {
 public:
  // The output unit: its kAudioOutputUnitProperty_CurrentDevice element 0 binds the output device.
  AudioUnit GetAudioUnit() const;

  explicit OutputNode(std::shared_ptr<engine::NodeCore> core) : AudioNode(std::move(core)) {}
};

class MixerNode final : public AudioNode {
 public:
  // The lowest input bus with no connection.
  uint32_t NextAvailableInputBus() const;

  explicit MixerNode(std::shared_ptr<engine::NodeCore> core) : AudioNode(std::move(core)) {}
};

// Values of the target's completion callback types.
enum class PlayerCompletionType { kDataConsumed = 0, kDataRendered = 1, kDataPlayedBack = 2 };
using PlayerCompletionHandler = std::function<void(PlayerCompletionType type)>;

class PlayerNode final : public AudioNode {
 public:
  PlayerNode();

  // Queues `buffer` (frame length frames of it) after what is already queued. The handler runs
  // once on an engine audio thread: when the buffer has been played to the output device, or,
  // when Stop dropped it, after that Stop. Fails with kAudioUnitErr_CannotDoInCurrentContext
  // before the player is connected, kAudioUnitErr_FormatNotSupported for a buffer in another
  // format than its connection's, kAudioUnitErr_InvalidParameter for a null buffer.
  OSStatus ScheduleBuffer(std::shared_ptr<PcmBuffer> buffer, PlayerCompletionType type,
                          PlayerCompletionHandler handler);
  // Plays what is queued and whatever is scheduled later, from the next engine cycle.
  void Play();
  // Stops and drops everything queued; the dropped buffers' handlers still run, later, on an
  // engine audio thread (on a thread of their own when the engine is not running).
  void Stop();
  bool IsPlaying() const;
};

class AudioEngine {
 public:
  AudioEngine();
  // Stops the engine.
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  const std::shared_ptr<InputNode>& GetInputNode() const { return input_; }
  const std::shared_ptr<OutputNode>& GetOutputNode() const { return output_; }
  const std::shared_ptr<MixerNode>& MainMixerNode() const { return mixer_; }

  // Attaches a player node; kAudioUnitErr_CannotDoInCurrentContext when it is attached to an
  // engine already, kAudioUnitErr_InvalidParameter for null.
  OSStatus Attach(const std::shared_ptr<PlayerNode>& node);
  // Connects `from`'s output bus to `to`'s input bus in `format`. The engine mixes mono at
  // 48 kHz, and it has two kinds of connection: a player to the main mixer, and the main mixer
  // to the output node. Fails with kAudioUnitErr_CannotDoInCurrentContext for any other pair, a
  // node not attached to this engine, or a bus already connected (a node connected twice),
  // kAudioUnitErr_InvalidElement for a bus out of range, kAudioUnitErr_FormatNotSupported for a
  // format other than 32-bit float mono at 48 kHz.
  OSStatus Connect(const std::shared_ptr<AudioNode>& from, const std::shared_ptr<AudioNode>& to,
                   uint32_t fromBus, uint32_t toBus, std::shared_ptr<const AudioFormat> format);
  void Prepare();
  // Starts the audio thread on the bound (or default) output device. Fails with
  // kAudioUnitErr_FailedInitialization when nothing is connected to the output node and the
  // input node has no tap, or when a device to use is missing or gone, with the world's
  // "engineStart" fault, or with the status of a machine that is not running. Starting a running
  // engine does nothing.
  OSStatus Start();
  // Once it returns nothing of the engine runs on its audio thread any more (unless this is
  // called from there). Queued player buffers stay queued.
  void Stop();
  bool IsRunning() const;

 private:
  std::shared_ptr<engine::EngineCore> core_;
  std::shared_ptr<InputNode> input_;
  std::shared_ptr<OutputNode> output_;
  std::shared_ptr<MixerNode> mixer_;
};

}  // namespace kestrune::platform
