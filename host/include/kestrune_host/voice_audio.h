// The host's side of kestrune-voice-audio: its queries, typed, and its duplex stream, with the
// start line, JSON commands, binary media frames, 16 kHz frames, the render monitor and typed
// events handled here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrune_host/helper_process.h"
#include "kestrune_host/helper_stream.h"

namespace kestrune::host {

struct VoiceCapabilities {
  int streamVersion = 0;
  bool duplexPlayback = false;
  bool mediaPlayback = false;
  bool microphoneAuthorized = false;
  bool outputSupported = false;
  bool virtualMicExternalReader = false;  // an outside application reads the virtual microphone
  bool adaptiveDuckingSupported = false;
};

struct InputDevice {
  std::string uid;
  std::string name;
  bool isDefault = false;
};

enum class PlaybackChannel { kSpeech, kMedia };
// How Play sends audio: JSON commands with base64 PCM, or binary media frames (media only).
enum class PlaybackForm { kJson, kBinary };

struct VoiceEvent {
  enum class Kind {
    kProbeReady,
    kPlaybackQueued,
    kPlaybackRendered,
    kDiagnosticBypass,
    kProbeSummary,
    kCaptureFailed,
  };
  Kind kind;
  std::string line;              // the event as the helper wrote it
  std::string stage;             // kCaptureFailed
  std::string duckingMode;       // kProbeReady
  double id = 0;                 // kPlaybackQueued (JSON ids may be fractional)
  uint64_t renderedSamples = 0;  // kPlaybackRendered
  bool bypassed = false;         // kDiagnosticBypass
  uint64_t mediaUnderruns = 0;   // kProbeSummary
};

struct VoiceStreamOptions {
  bool diagnostic = false;  // "--stream-diagnostic": the render monitor and bypass command
  // Called on the stream's reader thread. Unset, frames and events are kept for the pull calls.
  SampleHandler on_frames;   // 16 kHz, whole frames
  SampleHandler on_monitor;  // 48 kHz, whole frames, diagnostic
  std::function<void(const VoiceEvent&)> on_event;
};

class VoiceStream {
 public:
  // Plays 16-bit mono PCM at 8 to 48 kHz on a channel, in blocks of at most 100 ms (binary frames
  // only on the media channel). Returns the ids given to the blocks. Throws HelperError for a
  // rate out of range, a binary form on the speech channel, or a stream that has ended (stopped,
  // failed, or the helper exited): nothing is sent then.
  std::vector<uint32_t> Play(PlaybackChannel channel, int rate, const std::vector<int16_t>& pcm,
                             PlaybackForm form = PlaybackForm::kJson, bool acknowledge = true);
  // Throws HelperError once the stream has ended.
  void StopPlayback(PlaybackChannel channel);
  // Voice processing off (true) or on. Diagnostic streams only: on any other stream it throws
  // HelperError and sends nothing (the helper would end the stream on the command).
  void SetBypass(bool bypassed);

  // The first event of the kind (kept for the stream's life), waiting up to the limit; nullopt
  // after the time limit or once the stream has ended.
  std::optional<VoiceEvent> WaitForEvent(VoiceEvent::Kind kind, std::chrono::milliseconds limit);
  // Pull interface: the 16 kHz samples (or monitor samples) received since the last call.
  std::vector<int16_t> TakeCapture();
  std::vector<int16_t> TakeMonitor();
  // The events received since the last call: at most kKeptEvents, the newest; older ones are
  // dropped and counted by DroppedEvents.
  std::vector<VoiceEvent> TakeEvents();
  uint64_t DroppedEvents() const;

  // Ends the stream by closing standard input (or, with a signal, by sending it) and waits for
  // the exit status; the child is killed if it has not ended within the limit (status -1).
  int Stop(std::chrono::milliseconds limit = std::chrono::seconds(10), int signal = 0);
  // The stage of the failure event, if the helper reported one.
  std::optional<std::string> FailureStage() const;
  // Problems with what the helper wrote (lines that are not events, a partial frame at its end).
  std::vector<std::string> ProtocolErrors() const;
  // The helper's last lines on standard error that were not events (see DiagnosticTail).
  std::vector<std::string> Diagnostics() const;

 private:
  friend class VoiceAudio;
  VoiceStream(const std::string& program, const std::map<std::string, std::string>& environment,
              const std::string& input_uid, const VoiceStreamOptions& options);

  bool diagnostic_;
  std::unique_ptr<HelperStream<VoiceEvent>> stream_;
  uint32_t next_id_ = 1;
};

class VoiceAudio {
 public:
  // program: the path of kestrune-voice-audio. environment: extra variables for the child.
  explicit VoiceAudio(std::string program, std::map<std::string, std::string> environment = {},
                      std::chrono::milliseconds query_limit = std::chrono::seconds(5));

  // Throw HelperFailure (with the helper's last diagnostic lines) when the helper reports a
  // failure, HelperError when it cannot be run,
  // does not answer within the query limit, or answers with something else than its object.
  VoiceCapabilities Capabilities() const;
  std::vector<InputDevice> Inputs() const;

  // Starts a stream on the microphone with this UID (from Inputs) and waits for "probe-ready".
  // Throws HelperFailure (with the helper's last diagnostic lines) when the stream fails before
  // it is ready.
  std::unique_ptr<VoiceStream> Start(
      const std::string& input_uid, VoiceStreamOptions options = {},
      std::chrono::milliseconds ready_limit = std::chrono::seconds(10)) const;

 private:
  std::string program_;
  std::map<std::string, std::string> environment_;
  std::chrono::milliseconds query_limit_;
};

// Runs a helper query: its standard output when it exits 0 with one JSON line; otherwise throws.
std::string RunQuery(const std::string& program, const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment,
                     std::chrono::milliseconds limit, const std::string& failure_event);

}  // namespace kestrune::host
