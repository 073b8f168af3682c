// The host's side of kestrune-aec-probe: its queries, typed, and its capture streams with typed
// events and the PCM they deliver.
#pragma once

#include <sys/types.h>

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

#include "kestrune_host/voice_audio.h"

namespace kestrune::host {

struct ProbeCapabilities {
  bool processTree = false;
  bool selectedMedia = false;
  bool defaultOutput = false;             // capture of the default output is supported
  bool virtualMicExternalReader = false;  // an outside application reads the virtual microphone
};

struct RunningApplication {
  pid_t pid = 0;
  std::string name;
};

// The probe's stream modes; all but kRawMicrophone name a process id.
enum class ProbeMode {
  kRawMicrophone,         // the default input, 48 kHz
  kObservePid,            // one process, still heard, 48 kHz
  kSourcePid,             // one process, muted while tapped, 48 kHz
  kSourceAppPid,          // an application's processes, muted, 48 kHz
  kCaptureAppPid,         // an application's processes, 16 kHz through the library
  kRouteDefaultOutput,    // the default output minus a process's application, muted, 48 kHz
  kCaptureDefaultOutput,  // the same, not muted, 16 kHz through the library
};

// The sample rate of a mode's output.
int ProbeModeRate(ProbeMode mode);

struct ProbeEvent {
  enum class Kind { kMediaReady, kMediaLayout, kMediaFailed, kMediaClosed };
  Kind kind;
  std::string line;                // the event as the probe wrote it
  int rate = 0;                    // kMediaReady
  std::string stage;               // kMediaFailed
  bool closed = false;             // kMediaClosed: every teardown call succeeded
  uint64_t samples = 0;            // kMediaClosed
  std::vector<double> levelsDbfs;  // kMediaLayout
};

struct ProbeStreamOptions {
  // Called on the stream's reader thread; unset, samples and events are kept for the pull calls.
  SampleHandler on_samples;
  std::function<void(const ProbeEvent&)> on_event;
};

class ProbeStream {
 public:
  // The first event of the kind (kept for the stream's life), waiting up to the limit.
  std::optional<ProbeEvent> WaitForEvent(ProbeEvent::Kind kind, std::chrono::milliseconds limit);
  std::vector<int16_t> TakeSamples();
  // The events received since the last call: at most kKeptEvents, the newest; older ones are
  // dropped and counted by DroppedEvents.
  std::vector<ProbeEvent> TakeEvents();
  uint64_t DroppedEvents() const;
  // Ends the stream by closing standard input (or sending the signal) and returns the exit
  // status; the child is killed if it has not ended within the limit (status -1).
  int Stop(std::chrono::milliseconds limit = std::chrono::seconds(10), int signal = 0);
  // Waits for the stream to end by itself (the tapped process ended); its status or -1.
  int Wait(std::chrono::milliseconds limit);
  std::optional<std::string> FailureStage() const;
  std::vector<std::string> ProtocolErrors() const;
  // The probe's last lines on standard error that were not events (see DiagnosticTail).
  std::vector<std::string> Diagnostics() const;

 private:
  friend class AecProbe;
  ProbeStream(const std::string& program, std::vector<std::string> arguments,
              const std::map<std::string, std::string>& environment,
              const ProbeStreamOptions& options);

  std::unique_ptr<HelperStream<ProbeEvent>> stream_;
};

class AecProbe {
 public:
  explicit AecProbe(std::string program, std::map<std::string, std::string> environment = {},
                    std::chrono::milliseconds query_limit = std::chrono::seconds(5));

  // Throw HelperFailure for a failure the probe reports, HelperError otherwise.
  ProbeCapabilities Capabilities() const;
  std::vector<RunningApplication> Applications() const;
  // Starts a stream and waits for "media-ready"; throws HelperFailure when it fails first.
  std::unique_ptr<ProbeStream> Start(
      ProbeMode mode, pid_t pid = 0, ProbeStreamOptions options = {},
      std::chrono::milliseconds ready_limit = std::chrono::seconds(10)) const;

 private:
  std::string program_;
  std::map<std::string, std::string> environment_;
  std::chrono::milliseconds query_limit_;
};

}  // namespace kestrune::host
