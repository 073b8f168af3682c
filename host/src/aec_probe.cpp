/*
 * Turns probe requests into command lines and the probe's answers into typed values. The two
 * queries go through QueryObject with a function that reads the JSON answer, while Start launches
 * a lasting stream and hands it over only after its ready event. From then on a HelperStream
 * gathers PCM and events on a reader thread, with ParseEvent deciding which lines of standard
 * error count as events. The ProbeStream methods forward to it. Samples or events that have a
 * handler go there and are not kept for TakeSamples or TakeEvents.
 */
#include "kestrune_host/aec_probe.h"

#include <nlohmann/json.hpp>

#include "query.h"

namespace kestrune::host {

using nlohmann::json;

namespace {

const char* OptionOf(ProbeMode mode) {
  switch (mode) {
    case ProbeMode::kRawMicrophone:
      return "--raw-microphone";
    case ProbeMode::kObservePid:
      return "--observe-pid";
    case ProbeMode::kSourcePid:
      return "--source-pid";
    case ProbeMode::kSourceAppPid:
      return "--source-app-pid";
    case ProbeMode::kCaptureAppPid:
      return "--capture-app-pid";
    case ProbeMode::kRouteDefaultOutput:
      return "--route-default-output";
    case ProbeMode::kCaptureDefaultOutput:
      return "--capture-default-output";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // checks enum switches can point out a mode added without an option.
  return "";
}

// Gives nullopt for an unknown event name, and also for a known one whose field is missing or of
// the wrong type. HelperStream then records the line as a protocol error and a diagnostic, so a
// "media-ready" without "rate" does not count as ready.
std::optional<ProbeEvent> ParseEvent(const std::string& line) {
  const auto object = EventObject(line);
  if (!object) return std::nullopt;
  const auto& [event, name] = *object;
  ProbeEvent parsed{};
  parsed.line = line;
  try {
    if (name == "media-ready") {
      parsed.kind = ProbeEvent::Kind::kMediaReady;
      parsed.rate = event.at("rate").get<int>();
    } else if (name == "media-layout") {
      parsed.kind = ProbeEvent::Kind::kMediaLayout;
      parsed.levelsDbfs = event.at("levelsDbfs").get<std::vector<double>>();
    } else if (name == "media-failed") {
      parsed.kind = ProbeEvent::Kind::kMediaFailed;
      parsed.stage = event.at("stage").get<std::string>();
    } else if (name == "media-closed") {
      parsed.kind = ProbeEvent::Kind::kMediaClosed;
      parsed.closed = event.at("closed").get<bool>();
      parsed.samples = event.at("samples").get<uint64_t>();
    } else {
      return std::nullopt;
    }
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return parsed;
}

}  // namespace

int ProbeModeRate(ProbeMode mode) {
  return mode == ProbeMode::kCaptureAppPid || mode == ProbeMode::kCaptureDefaultOutput ? 16000
                                                                                       : 48000;
}

AecProbe::AecProbe(std::string program, std::map<std::string, std::string> environment,
                   std::chrono::milliseconds query_limit)
    : program_(std::move(program)),
      environment_(std::move(environment)),
      query_limit_(query_limit) {}

// The braces fill ProbeCapabilities by position, so their order must match the struct's. All four
// fields are bool, and the compiler would not notice a swap.
ProbeCapabilities AecProbe::Capabilities() const {
  return QueryObject<ProbeCapabilities>(program_, "--capabilities", environment_, query_limit_,
                                        "media-failed", [](const json& caps) -> ProbeCapabilities {
                                          return {caps.at("processTree").get<bool>(),
                                                  caps.at("selectedMedia").get<bool>(),
                                                  caps.at("defaultOutput").get<bool>(),
                                                  caps.at("virtualMicExternalReader").get<bool>()};
                                        });
}

std::vector<RunningApplication> AecProbe::Applications() const {
  return QueryObject<std::vector<RunningApplication>>(
      program_, "--applications", environment_, query_limit_, "media-failed",
      [](const json& answer) {
        std::vector<RunningApplication> applications;
        for (const json& entry : answer.at("applications"))
          applications.push_back(
              {entry.at("pid").get<pid_t>(), entry.at("name").get<std::string>()});
        return applications;
      });
}

// With kObservePid and pid 42 the child gets "--observe-pid 42"; kRawMicrophone ignores the pid.
std::unique_ptr<ProbeStream> AecProbe::Start(ProbeMode mode, pid_t pid, ProbeStreamOptions options,
                                             std::chrono::milliseconds ready_limit) const {
  std::vector<std::string> arguments{OptionOf(mode)};
  if (mode != ProbeMode::kRawMicrophone) arguments.push_back(std::to_string(pid));
  // The constructor is private and open to AecProbe as a friend, which std::make_unique is not,
  // hence the plain new.
  std::unique_ptr<ProbeStream> stream(
      new ProbeStream(program_, std::move(arguments), environment_, std::move(options)));
  // No event means a reported failure, an early exit or the time limit. Stop comes first so that
  // the child has ended before the stage and diagnostics are read. It may add its own 2 seconds to
  // the ready limit. Without a stage, an early exit gives the same message as a timeout.
  if (!stream->WaitForEvent(ProbeEvent::Kind::kMediaReady, ready_limit)) {
    stream->Stop(std::chrono::seconds(2));
    if (auto stage = stream->FailureStage()) throw HelperFailure(*stage, stream->Diagnostics());
    throw HelperError(program_ + " did not become ready within " +
                      std::to_string(ready_limit.count()) + " ms");
  }
  return stream;
}

ProbeStream::ProbeStream(const std::string& program, std::vector<std::string> arguments,
                         const std::map<std::string, std::string>& environment,
                         const ProbeStreamOptions& options) {
  HelperStream<ProbeEvent>::Format format{
      ParseEvent, [](const ProbeEvent& event) -> std::optional<std::string> {
        if (event.kind != ProbeEvent::Kind::kMediaFailed) return std::nullopt;
        return event.stage;
      }};
  // The frame sizes keep their default of 2 bytes, one 16-bit sample. Descriptor 3 is not
  // requested, so the monitor handler stays null.
  stream_ = std::make_unique<HelperStream<ProbeEvent>>(
      HelperProcess::Options{program, std::move(arguments), environment, false}, std::move(format),
      HelperStream<ProbeEvent>::Handlers{options.on_samples, nullptr, options.on_event});
}

// Kept events are looked up before the failure is checked, so waiting for kMediaFailed returns
// that event too.
std::optional<ProbeEvent> ProbeStream::WaitForEvent(ProbeEvent::Kind kind,
                                                    std::chrono::milliseconds limit) {
  // The closing event follows a failure, so it is waited for through one.
  return stream_->WaitFor(kind, limit, kind == ProbeEvent::Kind::kMediaClosed);
}

std::vector<int16_t> ProbeStream::TakeSamples() {
  // Stream 0 is standard output; 1 would be descriptor 3, which the probe is not given.
  return stream_->TakeSamples(0);
}
std::vector<ProbeEvent> ProbeStream::TakeEvents() {
  return stream_->TakeEvents();
}
uint64_t ProbeStream::DroppedEvents() const {
  return stream_->DroppedEvents();
}

// A nonzero signal is sent instead of closing standard input, which then stays open until the
// stream is destroyed.
int ProbeStream::Stop(std::chrono::milliseconds limit, int signal) {
  return stream_->Stop(limit, signal);
}
// Unlike Stop, this does not ask the probe to end, yet it still kills it when the limit passes.
int ProbeStream::Wait(std::chrono::milliseconds limit) {
  return stream_->Wait(limit);
}

// Holds the stage of the latest failure event, whereas WaitForEvent keeps the first.
std::optional<std::string> ProbeStream::FailureStage() const {
  return stream_->FailureStage();
}
std::vector<std::string> ProbeStream::ProtocolErrors() const {
  return stream_->ProtocolErrors();
}
// These are the newest non-event lines; ProtocolErrors keeps the first 100 instead.
std::vector<std::string> ProbeStream::Diagnostics() const {
  return stream_->Diagnostics();
}

}  // namespace kestrune::host
