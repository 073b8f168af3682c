// The engine and node roles on AVAudioEngine. Each call keeps the statuses audio_engine.h gives;
// an NSError or NSException from the framework becomes the status of that call's failure.
#include "kestrune_platform/audio_engine.h"

#include "engine_core.h"
#include "framework_call.h"
#include "pcm_bridge.h"
#include "role_contract.h"

namespace kestrune::platform {

using engine::EngineCore;
using engine::NodeCore;
using engine::TapState;

namespace {

AVAudioInputNode* InputOf(const NodeCore& core) {
  return static_cast<AVAudioInputNode*>(core.node);
}

bool IsEngineFormat(const std::shared_ptr<const AudioFormat>& format) {
  return format && format->SampleRate() == engine::kEngineRate;
}

}  // namespace

AudioNode::AudioNode(std::shared_ptr<NodeCore> core) : core_(std::move(core)) {}
AudioNode::~AudioNode() = default;

OSStatus AudioNode::InstallTap(uint32_t bus, uint32_t bufferSize,
                               std::shared_ptr<const AudioFormat> format, NodeTapBlock block) {
  const bool tappable =
      core_->kind == NodeCore::Kind::kInput || core_->kind == NodeCore::Kind::kMixer;
  if (OSStatus status = roles::TapRequestStatus(tappable, bus, bufferSize, format, bool(block));
      status != noErr)
    return status;

  LockGuard lock(core_->tap_mutex);
  if (core_->tap) return kAudioUnitErr_CannotDoInCurrentContext;
  auto tap = std::make_shared<TapState>();
  tap->block = std::move(block);
  tap->format = macos::NativeFormat(AudioFormat(engine::kEngineRate));
  if (tap->format == nil) return kAudioUnitErr_FormatNotSupported;
  // The node's own format (nil): the framework refuses a tap format that differs from it.
  const bool installed =
      macos::Guarded("AVAudioNode installTapOnBus:bufferSize:format:block:", [&] {
        [core_->node installTapOnBus:bus
                          bufferSize:bufferSize
                              format:nil
                               block:^(AVAudioPCMBuffer* buffer, AVAudioTime* when) {
                                 engine::DeliverTap(*tap, buffer, when);
                               }];
      });
  if (!installed) return kAudioUnitErr_CannotDoInCurrentContext;
  core_->tap = std::move(tap);
  return noErr;
}

void AudioNode::RemoveTap(uint32_t bus) {
  if (bus != 0) return;
  std::shared_ptr<TapState> tap;
  {
    LockGuard lock(core_->tap_mutex);
    tap = std::move(core_->tap);
  }
  if (!tap) return;
  macos::Guarded("AVAudioNode removeTapOnBus:", [&] { [core_->node removeTapOnBus:bus]; });
  // A block running on another thread finishes before this returns; from the block itself, the
  // tap's lock is already this thread's.
  if (tap->delivering.load() == std::this_thread::get_id()) {
    tap->live = false;
  } else {
    LockGuard lock(tap->mutex);
    tap->live = false;
  }
}

OSStatus InputNode::SetVoiceProcessingEnabled(bool enabled) {
  AVAudioInputNode* input = InputOf(*core());
  if (input.engine.isRunning) return kAudioUnitErr_CannotDoInCurrentContext;
  NSError* error = nil;
  BOOL done = NO;
  if (!macos::Guarded("AVAudioInputNode setVoiceProcessingEnabled:error:",
                      [&] { done = [input setVoiceProcessingEnabled:enabled error:&error]; }))
    return kAudioUnitErr_FailedInitialization;
  if (!done)
    return macos::ReportError("AVAudioInputNode setVoiceProcessingEnabled:error:", error,
                              kAudioUnitErr_FailedInitialization);
  return noErr;
}

bool InputNode::IsVoiceProcessingEnabled() const {
  return InputOf(*core()).voiceProcessingEnabled;
}

void InputNode::SetVoiceProcessingBypassed(bool bypassed) {
  macos::Guarded("AVAudioInputNode setVoiceProcessingBypassed:",
                 [&] { InputOf(*core()).voiceProcessingBypassed = bypassed; });
}

bool InputNode::IsVoiceProcessingBypassed() const {
  return InputOf(*core()).voiceProcessingBypassed;
}

void InputNode::SetVoiceProcessingAGCEnabled(bool enabled) {
  macos::Guarded("AVAudioInputNode setVoiceProcessingAGCEnabled:",
                 [&] { InputOf(*core()).voiceProcessingAGCEnabled = enabled; });
}

bool InputNode::IsVoiceProcessingAGCEnabled() const {
  return InputOf(*core()).voiceProcessingAGCEnabled;
}

void InputNode::SetVoiceProcessingOtherAudioDuckingConfiguration(
    OtherAudioDuckingConfiguration config) {
  if (@available(macOS 14.0, *)) {
    AVAudioVoiceProcessingOtherAudioDuckingConfiguration native{};
    native.enableAdvancedDucking = config.enableAdvancedDucking;
    native.duckingLevel = static_cast<AVAudioVoiceProcessingOtherAudioDuckingLevel>(
        static_cast<long>(config.duckingLevel));
    macos::Guarded("AVAudioInputNode setVoiceProcessingOtherAudioDuckingConfiguration:", [&] {
      InputOf(*core()).voiceProcessingOtherAudioDuckingConfiguration = native;
    });
  }
}

OtherAudioDuckingConfiguration InputNode::VoiceProcessingOtherAudioDuckingConfiguration() const {
  OtherAudioDuckingConfiguration config;
  if (@available(macOS 14.0, *)) {
    const AVAudioVoiceProcessingOtherAudioDuckingConfiguration native =
        InputOf(*core()).voiceProcessingOtherAudioDuckingConfiguration;
    config.enableAdvancedDucking = native.enableAdvancedDucking;
    config.duckingLevel = static_cast<DuckingLevel>(static_cast<long>(native.duckingLevel));
  }
  return config;
}

AudioUnit InputNode::GetAudioUnit() const {
  return InputOf(*core()).audioUnit;
}

AudioUnit OutputNode::GetAudioUnit() const {
  return static_cast<AVAudioOutputNode*>(core()->node).audioUnit;
}

uint32_t MixerNode::NextAvailableInputBus() const {
  return static_cast<AVAudioMixerNode*>(core()->node).nextAvailableInputBus;
}

PlayerNode::PlayerNode()
    : AudioNode(
          std::make_shared<NodeCore>(NodeCore::Kind::kPlayer, [[AVAudioPlayerNode alloc] init])) {}

OSStatus PlayerNode::ScheduleBuffer(std::shared_ptr<PcmBuffer> buffer, PlayerCompletionType type,
                                    PlayerCompletionHandler handler) {
  if (!buffer) return kAudioUnitErr_InvalidParameter;
  if (!core()->connected.load()) return kAudioUnitErr_CannotDoInCurrentContext;
  if (!IsEngineFormat(buffer->Format())) return kAudioUnitErr_FormatNotSupported;
  AVAudioPCMBuffer* native = macos::NativeCopy(*buffer);
  if (native == nil) return kAudioUnitErr_InvalidParameter;
  if (!handler) handler = [](PlayerCompletionType) {};
  auto* player = static_cast<AVAudioPlayerNode*>(core()->node);
  const bool scheduled = macos::Guarded(
      "AVAudioPlayerNode scheduleBuffer:completionCallbackType:completionHandler:", [&] {
        [player scheduleBuffer:native
            completionCallbackType:static_cast<AVAudioPlayerNodeCompletionCallbackType>(type)
                 completionHandler:^(AVAudioPlayerNodeCompletionCallbackType done) {
                   handler(static_cast<PlayerCompletionType>(done));
                 }];
      });
  if (!scheduled) return kAudioUnitErr_CannotDoInCurrentContext;
  return noErr;
}

void PlayerNode::Play() {
  macos::Guarded("AVAudioPlayerNode play",
                 [&] { [static_cast<AVAudioPlayerNode*>(core()->node) play]; });
}

void PlayerNode::Stop() {
  macos::Guarded("AVAudioPlayerNode stop",
                 [&] { [static_cast<AVAudioPlayerNode*>(core()->node) stop]; });
}

bool PlayerNode::IsPlaying() const {
  return static_cast<AVAudioPlayerNode*>(core()->node).playing;
}

AudioEngine::AudioEngine() : core_(std::make_shared<EngineCore>()) {
  AVAudioEngine* native = [[AVAudioEngine alloc] init];
  core_->engine = native;
  // The nodes are made on first use; a node the framework cannot make stays nil, and every call
  // on it then fails as the role's header says.
  AVAudioInputNode* input = nil;
  AVAudioOutputNode* output = nil;
  AVAudioMixerNode* mixer = nil;
  macos::Guarded("AVAudioEngine inputNode", [&] { input = native.inputNode; });
  macos::Guarded("AVAudioEngine outputNode", [&] { output = native.outputNode; });
  macos::Guarded("AVAudioEngine mainMixerNode", [&] { mixer = native.mainMixerNode; });
  input_ = std::make_shared<InputNode>(std::make_shared<NodeCore>(NodeCore::Kind::kInput, input));
  output_ =
      std::make_shared<OutputNode>(std::make_shared<NodeCore>(NodeCore::Kind::kOutput, output));
  mixer_ = std::make_shared<MixerNode>(std::make_shared<NodeCore>(NodeCore::Kind::kMixer, mixer));
}

AudioEngine::~AudioEngine() {
  Stop();
}

OSStatus AudioEngine::Attach(const std::shared_ptr<PlayerNode>& node) {
  if (!node) return kAudioUnitErr_InvalidParameter;
  if (node->core()->node.engine != nil) return kAudioUnitErr_CannotDoInCurrentContext;
  const bool attached = macos::Guarded("AVAudioEngine attachNode:",
                                       [&] { [core_->engine attachNode:node->core()->node]; });
  if (!attached) return kAudioUnitErr_CannotDoInCurrentContext;
  return noErr;
}

OSStatus AudioEngine::Connect(const std::shared_ptr<AudioNode>& from,
                              const std::shared_ptr<AudioNode>& to, uint32_t fromBus,
                              uint32_t toBus, std::shared_ptr<const AudioFormat> format) {
  if (!from || !to || !format) return kAudioUnitErr_InvalidParameter;
  const NodeCore& source = *from->core();
  const NodeCore& target = *to->core();
  const bool player_to_mixer =
      source.kind == NodeCore::Kind::kPlayer && target.node == mixer_->core()->node;
  const bool mixer_to_output =
      source.node == mixer_->core()->node && target.node == output_->core()->node;
  if ((!player_to_mixer && !mixer_to_output) || source.node.engine != core_->engine)
    return kAudioUnitErr_CannotDoInCurrentContext;
  if (fromBus != 0 || (mixer_to_output && toBus != 0)) return kAudioUnitErr_InvalidElement;
  if (!IsEngineFormat(format)) return kAudioUnitErr_FormatNotSupported;
  AVAudioFormat* native = macos::NativeFormat(*format);
  if (native == nil) return kAudioUnitErr_FormatNotSupported;
  const bool connected = macos::Guarded("AVAudioEngine connect:to:fromBus:toBus:format:", [&] {
    [core_->engine connect:source.node to:target.node fromBus:fromBus toBus:toBus format:native];
  });
  if (!connected) return kAudioUnitErr_CannotDoInCurrentContext;
  if (player_to_mixer) from->core()->connected = true;
  return noErr;
}

void AudioEngine::Prepare() {
  macos::Guarded("AVAudioEngine prepare", [&] { [core_->engine prepare]; });
}

OSStatus AudioEngine::Start() {
  if (core_->engine.isRunning) return noErr;
  NSError* error = nil;
  BOOL started = NO;
  if (!macos::Guarded("AVAudioEngine startAndReturnError:",
                      [&] { started = [core_->engine startAndReturnError:&error]; }))
    return kAudioUnitErr_FailedInitialization;
  if (!started)
    return macos::ReportError("AVAudioEngine startAndReturnError:", error,
                              kAudioUnitErr_FailedInitialization);
  return noErr;
}

void AudioEngine::Stop() {
  macos::Guarded("AVAudioEngine stop", [&] { [core_->engine stop]; });
}

bool AudioEngine::IsRunning() const {
  return core_->engine.isRunning;
}

}  // namespace kestrune::platform
