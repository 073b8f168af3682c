/*
 * Runs one duplex audio session from start line to summary event. Set-up reads the microphone UID,
 * builds the engine with its two players and two taps, and announces readiness; a loop then polls
 * for stop, route change and overrun, drains captured audio to the descriptors and feeds playback
 * commands back into the stream object. The taps hand samples to the loop through shared rings and
 * an atomic counter. Failures thrown anywhere in set-up or the loop meet in one handler, which
 * tears down before it reports.
 */
#include "Stream.h"

#include <AudioToolbox/AudioUnit.h>
#include <kestrune_aec.h>
#include <kestrune_platform/audio_engine.h>
#include <kestrune_platform/autorelease_scope.h>
#include <kestrune_platform/process_info.h>
#include <kestrune_platform/run_loop.h>

#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>

#include "Capture.h"
#include "CfText.h"
#include "CommandChannel.h"
#include "Devices.h"
#include "Emit.h"
#include "Failure.h"
#include "FrameWriter.h"
#include "MicrophoneFrames.h"
#include "Playback.h"
#include "RouteWatch.h"
#include "StartLine.h"
#include "Stopping.h"

namespace kp = kestrune::platform;

namespace {

constexpr int kMonitorFd = 3;
constexpr uint32_t kTapFrames = 480;  // 10 ms at 48 kHz asked for; the platform may deliver more
// Samples must exceed this magnitude to count as rendered, so digital silence from the mixer adds
// nothing to the total.
constexpr float kAudibleLevel = 0.00001f;

// Guards both the setting and the reading back of the ducking configuration, so an older system
// reports "platform-default".
bool AtLeastOs14() {
  return kp::ProcessInfo::IsOperatingSystemAtLeastVersion({14, 0, 0});
}

// Everything a stream makes, in the order it is made, and undone in reverse on every path.
class Stream final : public CommandTarget {
 public:
  // The command channel receives this object before the engine and playback exist, so it must not
  // dispatch a command until SetUp has built them.
  explicit Stream(const StreamOptions& options)
      : options_(options), route_(options.start_output), commands_(*this, options.diagnostic) {}
  ~Stream() override { TearDown(); }

  void SetUp();
  void Run();
  // Releases the stream's objects; safe after a partial set-up and when called twice.
  void TearDown();
  // Without playback, as after a stop during the start line, the count is 0. TearDown keeps
  // playback_, so the count can still be read afterwards.
  uint64_t media_underruns() { return playback_ ? playback_->channel(kMediaChannel).underruns : 0; }

  // The command channel's target.
  void QueuePlayback(int channel, int32_t rate, const uint8_t* pcm, size_t bytes) override {
    playback_->QueuePlayback(channel, rate, pcm, bytes);
  }
  void StopPlayback(int channel) override { playback_->StopPlayback(channel); }
  // Returns the state read back from the input node, not the one requested, so the caller learns
  // what took effect.
  bool SetVoiceProcessingBypassed(bool bypassed) override {
    engine_->GetInputNode()->SetVoiceProcessingBypassed(bypassed);
    return engine_->GetInputNode()->IsVoiceProcessingBypassed();
  }
  void Announce(const std::string& event) override { EmitLine(event, true); }

 private:
  void ConnectPlayer(const std::shared_ptr<kp::PlayerNode>& player);

  StreamOptions options_;
  RouteWatch route_;
  CommandChannel commands_;
  std::unique_ptr<kp::AudioEngine> engine_;
  std::shared_ptr<const kp::AudioFormat> format_;
  std::unique_ptr<Playback> playback_;
  // Each flag is set only once its tap is installed, so TearDown after a partial set-up removes
  // just the taps that exist.
  bool render_tap_ = false;
  bool capture_tap_ = false;
  KestruneAecProcessor* aec_ = nullptr;
  // Shared with the tap blocks, which may outlive the stream's own references.
  std::shared_ptr<Capture> microphone_ = std::make_shared<Capture>();
  std::shared_ptr<Capture> render_ = std::make_shared<Capture>();
  std::shared_ptr<std::atomic<uint64_t>> rendered_samples_ =
      std::make_shared<std::atomic<uint64_t>>(0);
};

void Stream::SetUp() {
  // Comes before the wait for the start line, so a signal during that wait sets the stop flag
  // instead of killing the process.
  InstallStreamSignalHandlers();
  // Stopped while waiting for the start line: nothing is built, and the loop ends at once.
  const std::optional<std::string> uid = ReadStartLine(0);
  if (!uid) return;
  AudioObjectID input_device = 0;
  {
    const OwnedString uid_string(NewString(*uid));
    if (uid_string.get() == nullptr) throw Failure{"invalid-input"};
    input_device = ValidatedInputDevice(uid_string.get());
  }

  engine_ = std::make_unique<kp::AudioEngine>();
  const std::shared_ptr<kp::InputNode>& input = engine_->GetInputNode();
  if (input->SetVoiceProcessingEnabled(true) != 0) throw Failure{"voice-processing"};
  // Element 1 is the unit's input side and element 0 its output side, hence the different element
  // numbers in the two device selections.
  if (AudioUnitSetProperty(input->GetAudioUnit(), kAudioOutputUnitProperty_CurrentDevice,
                           kAudioUnitScope_Global, 1, &input_device, sizeof input_device) != 0)
    throw Failure{"input-selection"};
  // The same ID that route_ compares against, so the stream plays to the very device whose
  // replacement ends the run.
  const AudioObjectID output_device = options_.start_output;
  if (AudioUnitSetProperty(engine_->GetOutputNode()->GetAudioUnit(),
                           kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                           &output_device, sizeof output_device) != 0)
    throw Failure{"output-selection"};
  input->SetVoiceProcessingAGCEnabled(false);
  if (AtLeastOs14())
    input->SetVoiceProcessingOtherAudioDuckingConfiguration({true, kp::DuckingLevel::kMin});

  // The engine's graph: two players into the main mixer, the mixer to the output.
  format_ = kp::AudioFormat::Create(kp::CommonFormat::kFloat32, 48000, 1, false);
  if (!format_) throw Failure{"engine-start"};
  playback_ = std::make_unique<Playback>(format_);
  for (int channel : {kSpeechChannel, kMediaChannel}) {
    playback_->channel(channel).player = std::make_shared<kp::PlayerNode>();
    ConnectPlayer(playback_->channel(channel).player);
  }
  if (engine_->Connect(engine_->MainMixerNode(), engine_->GetOutputNode(), 0, 0, format_) != 0)
    throw Failure{"engine-start"};

  // Null without the monitor: Run drains this ring only when the monitor is on, so pushing into it
  // otherwise would fill a ring nobody empties.
  std::shared_ptr<Capture> render = options_.render_monitor ? render_ : nullptr;
  // The tap blocks capture copies of the shared pointers and never this, so a late call still
  // finds its ring and counter alive.
  std::shared_ptr<std::atomic<uint64_t>> rendered = rendered_samples_;
  if (engine_->MainMixerNode()->InstallTap(
          0, kTapFrames, format_,
          [render, rendered](const std::shared_ptr<kp::PcmBuffer>& buffer, const kp::AudioTime&) {
            if (render) render->Push(*buffer);
            const float* const* channels = buffer->FloatChannelData();
            if (channels == nullptr || channels[0] == nullptr) return;
            // Each comparison adds 0 or 1: a 480-sample buffer with 100 samples above the level
            // adds 100. Summing locally costs one atomic operation per buffer instead of one per
            // sample.
            uint64_t audible = 0;
            for (uint32_t i = 0; i < buffer->FrameLength(); ++i)
              audible += std::fabs(channels[0][i]) > kAudibleLevel;
            // Relaxed order is enough, as the total is only reported and guards no other data.
            rendered->fetch_add(audible, std::memory_order_relaxed);
          }) != 0)
    throw Failure{"engine-start"};
  render_tap_ = true;
  std::shared_ptr<Capture> microphone = microphone_;
  if (input->InstallTap(0, kTapFrames, format_,
                        [microphone](const std::shared_ptr<kp::PcmBuffer>& buffer,
                                     const kp::AudioTime&) { microphone->Push(*buffer); }) != 0)
    throw Failure{"engine-start"};
  capture_tap_ = true;

  aec_ = kestrune_aec_create(48000, 0);
  if (aec_ == nullptr) throw Failure{"resampler"};
  engine_->Prepare();
  if (engine_->Start() != 0) throw Failure{"engine-start"};
  // Speech starts its player at once, while media stays stopped until its pre-roll of 5760 frames
  // (120 ms) is queued.
  playback_->channel(kSpeechChannel).player->Play();
  playback_->channel(kSpeechChannel).playing = true;

  // Done only after the start line has been read. From here the loop must not block on input or on
  // a slow reader; standard error is left as it was, so event lines may still wait.
  MakeNonBlocking(0);
  MakeNonBlocking(1);
  if (options_.render_monitor) MakeNonBlocking(kMonitorFd);

  // Reports what the system says is in force after the earlier request: both the advanced flag and
  // the minimum level must read back to give "adaptive-min".
  const char* ducking = "platform-default";
  if (AtLeastOs14()) {
    const kp::OtherAudioDuckingConfiguration read_back =
        input->VoiceProcessingOtherAudioDuckingConfiguration();
    ducking = read_back.enableAdvancedDucking && read_back.duckingLevel == kp::DuckingLevel::kMin
                  ? "adaptive-min"
                  : "other";
  }
  Emit({{"event", "probe-ready"},
        {"rate", 16000},
        {"channels", 1},
        {"streamVersion", 2},
        {"binaryMedia", true},
        {"duckingMode", ducking}},
       true);
  // Start also checks the device once, so an output change during set-up is caught here. The host
  // can therefore see "capture-failed" right after "probe-ready".
  route_.Start();
}

void Stream::ConnectPlayer(const std::shared_ptr<kp::PlayerNode>& player) {
  const std::shared_ptr<kp::MixerNode>& mixer = engine_->MainMixerNode();
  // The player has to be attached before it can be connected, and the short circuit skips the
  // connection if attaching fails. Asking for the next free bus gives speech and media separate
  // mixer inputs.
  if (engine_->Attach(player) != 0 ||
      engine_->Connect(player, mixer, 0, mixer->NextAvailableInputBus(), format_) != 0)
    throw Failure{"engine-start"};
}

void Stream::Run() {
  uint32_t iteration = 0;
  for (;;) {
    // Objects autoreleased during an iteration are released at its end, on the early returns and
    // throws too, instead of piling up for the whole stream.
    [[maybe_unused]] kp::AutoreleaseScope scope;  // one per iteration
    // Tested ahead of the checks that throw, so a requested stop ends normally even if the route
    // has changed in the meantime.
    if (stopping.load()) return;
    route_.Poll();
    // Lost samples end the run rather than leave a silent gap in the frames sent on.
    if (microphone_->overrun()) throw Failure{"capture-overrun"};
    if (render_->overrun()) throw Failure{"render-overrun"};
    // First sent on iteration 100, then every 100th. The count is the total since the start, not
    // the amount since the last event.
    if (++iteration % 100 == 0)
      Emit({{"event", "playback-rendered"}, {"samples", rendered_samples_->load()}}, true);
    DrainMicrophone(*microphone_, aec_, 1);
    if (options_.render_monitor) DrainRenderMonitor(*render_, kMonitorFd);
    // False from the channel is a normal end, not a failure: RunStream goes on to the summary and
    // returns 0.
    if (!commands_.ReadStep(0)) return;
    commands_.ParseStep();
    // Gives main run loop work its turn, and its one-millisecond deadline keeps the loop from
    // spinning.
    kp::RunLoop::RunMainUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
  }
}

// Players and engine stop before the taps are removed, and the processor goes last. Clearing the
// flags and the pointer keeps the destructor's repeat call from removing a tap or destroying the
// processor twice.
void Stream::TearDown() {
  route_.Stop();
  if (playback_) {
    for (int channel : {kSpeechChannel, kMediaChannel})
      if (playback_->channel(channel).player) playback_->channel(channel).player->Stop();
  }
  if (engine_) {
    engine_->Stop();
    if (capture_tap_) engine_->GetInputNode()->RemoveTap(0);
    if (render_tap_) engine_->MainMixerNode()->RemoveTap(0);
  }
  capture_tap_ = render_tap_ = false;
  kestrune_aec_destroy(aec_);
  aec_ = nullptr;
}

}  // namespace

int RunStream(const StreamOptions& options) {
  Stream stream(options);
  try {
    stream.SetUp();
    stream.Run();
  } catch (const Failure& failure) {
    // Torn down before the event is written, on both paths, so a host that reacts to the event
    // finds the audio engine already stopped.
    stream.TearDown();
    Emit({{"event", "capture-failed"}, {"stage", failure.stage}}, true);
    return 1;
  }
  stream.TearDown();
  Emit({{"event", "probe-summary"}, {"closed", true}, {"mediaUnderruns", stream.media_underruns()}},
       true);
  return 0;
}
