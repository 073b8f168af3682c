// The public engine and node classes: thin handles on the engine's shared state.
#include "kestrune_platform/audio_engine.h"

#include <thread>

#include "engine/engine_core.h"
#include "faults/fault_switches.h"
#include "kestrune_platform/process_info.h"
#include "role_contract.h"

namespace kestrune::platform {

using engine::EngineCore;
using engine::NodeCore;

namespace {

// Gates both the ducking setter and getter. It is asked on each call, so nothing here holds on to
// an earlier answer about the version.
bool DuckingAvailable() {
  return ProcessInfo::IsOperatingSystemAtLeastVersion({14, 0, 0});
}

}  // namespace

AudioNode::AudioNode(std::shared_ptr<NodeCore> core) : core_(std::move(core)) {}
AudioNode::~AudioNode() = default;

// Only input and mixer nodes count as tappable; player and output nodes are passed to the check as
// not tappable. The format serves the check alone: the tap is given just the buffer size and the
// block, which is moved only once the request has passed.
OSStatus AudioNode::InstallTap(uint32_t bus, uint32_t bufferSize,
                               std::shared_ptr<const AudioFormat> format, NodeTapBlock block) {
  const bool tappable =
      core_->kind == NodeCore::Kind::kInput || core_->kind == NodeCore::Kind::kMixer;
  if (OSStatus status = roles::TapRequestStatus(tappable, bus, bufferSize, format, bool(block));
      status != noErr)
    return status;
  return core_->tap.Install(bufferSize, std::move(block));
}

// Taps live on bus 0, so any other bus is ignored without an error.
void AudioNode::RemoveTap(uint32_t bus) {
  if (bus == 0) core_->tap.Remove();
}

// The mode can change only while the engine is stopped. A node whose engine is gone, or that never
// had one, counts as stopped. The running check comes before the fault switch, and either refusal
// leaves the flag as it was.
OSStatus InputNode::SetVoiceProcessingEnabled(bool enabled) {
  if (auto engine = core()->engine.lock(); engine && engine->IsRunning())
    return kAudioUnitErr_CannotDoInCurrentContext;
  if (auto fault = CallFault("voiceProcessing")) return *fault;
  core()->voice_processing = enabled;
  return noErr;
}

bool InputNode::IsVoiceProcessingEnabled() const {
  return core()->voice_processing.load();
}

// Unlike enabling voice processing, this may be changed while the engine runs, and it cannot be
// refused.
void InputNode::SetVoiceProcessingBypassed(bool bypassed) {
  core()->bypassed = bypassed;
}

bool InputNode::IsVoiceProcessingBypassed() const {
  return core()->bypassed.load();
}

void InputNode::SetVoiceProcessingAGCEnabled(bool enabled) {
  core()->agc = enabled;
}

bool InputNode::IsVoiceProcessingAGCEnabled() const {
  return core()->agc.load();
}

void InputNode::SetVoiceProcessingOtherAudioDuckingConfiguration(
    OtherAudioDuckingConfiguration config) {
  // Below version 14 the request is dropped silently, and the getter answers with a default
  // configuration even if values were stored earlier.
  if (!DuckingAvailable()) return;
  core()->advanced_ducking = config.enableAdvancedDucking;
  core()->ducking_level = static_cast<long>(config.duckingLevel);
}

OtherAudioDuckingConfiguration InputNode::VoiceProcessingOtherAudioDuckingConfiguration() const {
  OtherAudioDuckingConfiguration config;
  if (!DuckingAvailable()) return config;
  config.enableAdvancedDucking = core()->advanced_ducking.load();
  config.duckingLevel = static_cast<DuckingLevel>(core()->ducking_level.load());
  return config;
}

// Points into the shared core, so the unit is valid only as long as something keeps that core
// alive, such as this handle.
AudioUnit InputNode::GetAudioUnit() const {
  return &core()->unit;
}

AudioUnit OutputNode::GetAudioUnit() const {
  return &core()->unit;
}

// Answers 0 when the engine is gone, as there is no mixer left to ask about.
uint32_t MixerNode::NextAvailableInputBus() const {
  auto engine = core()->engine.lock();
  return engine ? engine->NextMixerBus() : 0;
}

// A player brings its own core and belongs to no engine until it is attached; the input, output
// and mixer handles wrap cores the engine already owns.
PlayerNode::PlayerNode() : AudioNode(std::make_shared<NodeCore>(NodeCore::Kind::kPlayer)) {}

// A buffer is refused before it is queued if it is null, if the player is not connected, or if its
// rate differs at all from kEngineRate, since no conversion happens here. A refused buffer's
// handler is not called.
OSStatus PlayerNode::ScheduleBuffer(std::shared_ptr<PcmBuffer> buffer, PlayerCompletionType type,
                                    PlayerCompletionHandler handler) {
  if (!buffer) return kAudioUnitErr_InvalidParameter;
  if (!core()->connected.load()) return kAudioUnitErr_CannotDoInCurrentContext;
  if (buffer->Format()->SampleRate() != engine::kEngineRate)
    return kAudioUnitErr_FormatNotSupported;
  engine::PlayerQueue::Entry entry;
  entry.buffer = std::move(buffer);
  entry.type = type;
  // An absent handler becomes one that does nothing, so code such as the loop in Stop can call
  // each handler without testing it.
  entry.handler = handler ? std::move(handler) : [](PlayerCompletionType) {};
  core()->queue.Schedule(std::move(entry));
  return noErr;
}

void PlayerNode::Play() {
  core()->queue.Play();
}

void PlayerNode::Stop() {
  core()->queue.Stop();
  // A running engine's audio thread hands the dropped buffers back at its next cycle (or its Stop
  // does); without one they go back now, from a thread of their own.
  auto engine = core()->engine.lock();
  if (!engine || !engine->IsRunning()) {
    engine::PlayerQueue::Done dropped;
    core()->queue.TakeDroppedWaiting(dropped);
    if (!dropped.empty()) {
      // The join makes Stop return only after these handlers have run, which also keeps the
      // captured reference to dropped valid. A handler must therefore not wait for a lock that the
      // caller of Stop holds.
      std::thread thread([&dropped] {
        for (auto& [handler, type] : dropped) handler(type);
      });
      thread.join();
    }
  }
}

bool PlayerNode::IsPlaying() const {
  return core()->queue.IsPlaying();
}

// The three built-in nodes are marked attached here, so they need no call to Attach. Their link
// back to the core is weak: it does not keep the engine alive, and a node handle that outlives the
// engine finds it gone.
AudioEngine::AudioEngine() : core_(std::make_shared<EngineCore>()) {
  for (const auto& node : {core_->input, core_->output, core_->mixer}) {
    node->engine = core_;
    node->attached = true;
  }
  input_ = std::make_shared<InputNode>(core_->input);
  output_ = std::make_shared<OutputNode>(core_->output);
  mixer_ = std::make_shared<MixerNode>(core_->mixer);
}

AudioEngine::~AudioEngine() {
  core_->Stop();
}

OSStatus AudioEngine::Attach(const std::shared_ptr<PlayerNode>& node) {
  if (!node) return kAudioUnitErr_InvalidParameter;
  return core_->Attach(node->core());
}

// Of the format only the sample rate reaches the core. Null nodes and a null format are refused
// first because all three are dereferenced in the call.
OSStatus AudioEngine::Connect(const std::shared_ptr<AudioNode>& from,
                              const std::shared_ptr<AudioNode>& to, uint32_t fromBus,
                              uint32_t toBus, std::shared_ptr<const AudioFormat> format) {
  if (!from || !to || !format) return kAudioUnitErr_InvalidParameter;
  return core_->Connect(from->core(), to->core(), fromBus, toBus, format->SampleRate());
}

// Start goes straight to the core and relies on nothing done here, so this call is optional.
void AudioEngine::Prepare() {}

OSStatus AudioEngine::Start() {
  return core_->Start();
}

void AudioEngine::Stop() {
  core_->Stop();
}

bool AudioEngine::IsRunning() const {
  return core_->IsRunning();
}

}  // namespace kestrune::platform
