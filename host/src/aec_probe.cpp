#include "kestrune_host/aec_probe.h"

#include <nlohmann/json.hpp>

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
  return "";
}

std::optional<ProbeEvent> ParseEvent(const std::string& line) {
  const json event = json::parse(line, nullptr, false);
  if (!event.is_object() || !event.contains("event") || !event["event"].is_string())
    return std::nullopt;
  ProbeEvent parsed{};
  parsed.line = line;
  const std::string name = event["event"];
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

ProbeCapabilities AecProbe::Capabilities() const {
  const std::string out =
      RunQuery(program_, {"--capabilities"}, environment_, query_limit_, "media-failed");
  try {
    const json caps = json::parse(out);
    return {caps.at("processTree").get<bool>(), caps.at("selectedMedia").get<bool>(),
            caps.at("defaultOutput").get<bool>(), caps.at("virtualMicExternalReader").get<bool>()};
  } catch (const json::exception&) {
    throw HelperError(program_ + " answered --capabilities with something else: " + out);
  }
}

std::vector<RunningApplication> AecProbe::Applications() const {
  const std::string out =
      RunQuery(program_, {"--applications"}, environment_, query_limit_, "media-failed");
  try {
    std::vector<RunningApplication> applications;
    const json answer = json::parse(out);
    for (const json& entry : answer.at("applications"))
      applications.push_back({entry.at("pid").get<pid_t>(), entry.at("name").get<std::string>()});
    return applications;
  } catch (const json::exception&) {
    throw HelperError(program_ + " answered --applications with something else: " + out);
  }
}

std::unique_ptr<ProbeStream> AecProbe::Start(ProbeMode mode, pid_t pid, ProbeStreamOptions options,
                                             std::chrono::milliseconds ready_limit) const {
  std::vector<std::string> arguments{OptionOf(mode)};
  if (mode != ProbeMode::kRawMicrophone) arguments.push_back(std::to_string(pid));
  std::unique_ptr<ProbeStream> stream(
      new ProbeStream(program_, std::move(arguments), environment_, std::move(options)));
  if (!stream->WaitForEvent(ProbeEvent::Kind::kMediaReady, ready_limit)) {
    stream->Stop(std::chrono::seconds(2));
    if (auto stage = stream->FailureStage()) throw HelperFailure(*stage);
    throw HelperError(program_ + " did not become ready within " +
                      std::to_string(ready_limit.count()) + " ms");
  }
  return stream;
}

ProbeStream::ProbeStream(const std::string& program, std::vector<std::string> arguments,
                         const std::map<std::string, std::string>& environment,
                         ProbeStreamOptions options)
    : options_(std::move(options)) {
  process_ = std::make_unique<HelperProcess>(
      HelperProcess::Options{program, std::move(arguments), environment, false},
      HelperProcess::Handlers{[this](const char* data, size_t size) { OnOutput(data, size); },
                              [this](const std::string& line) { OnLine(line); }, nullptr});
}

ProbeStream::~ProbeStream() {
  if (process_) {
    process_->CloseInput();
    if (process_->Wait(std::chrono::seconds(5)) < 0) process_->Kill();
  }
}

void ProbeStream::OnOutput(const char* data, size_t size) {
  std::vector<int16_t> samples;
  {
    std::lock_guard lock(mutex_);
    pending_.append(data, size);
    const size_t whole = pending_.size() / 2 * 2;
    for (size_t i = 0; i < whole; i += 2)
      samples.push_back(static_cast<int16_t>(static_cast<uint8_t>(pending_[i]) |
                                             static_cast<uint8_t>(pending_[i + 1]) << 8));
    pending_.erase(0, whole);
  }
  if (options_.on_samples) {
    options_.on_samples(samples.data(), samples.size());
    return;
  }
  std::lock_guard lock(mutex_);
  samples_.insert(samples_.end(), samples.begin(), samples.end());
}

void ProbeStream::OnLine(const std::string& line) {
  const std::optional<ProbeEvent> event = ParseEvent(line);
  {
    std::lock_guard lock(mutex_);
    if (!event) {
      if (protocol_errors_.size() < 100)
        protocol_errors_.push_back("not an event: " + line.substr(0, 200));
    } else {
      if (event->kind == ProbeEvent::Kind::kMediaFailed) failure_ = event->stage;
      seen_.push_back(*event);
      if (!options_.on_event) events_.push_back(*event);
    }
  }
  changed_.notify_all();
  if (event && options_.on_event) options_.on_event(*event);
}

std::optional<ProbeEvent> ProbeStream::WaitForEvent(ProbeEvent::Kind kind,
                                                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      for (const ProbeEvent& event : seen_)
        if (event.kind == kind) return event;
      if (failure_ && kind != ProbeEvent::Kind::kMediaClosed) return std::nullopt;
      changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (process_->Wait(std::chrono::milliseconds(0)) >= 0 ||
        std::chrono::steady_clock::now() >= deadline) {
      std::lock_guard lock(mutex_);
      for (const ProbeEvent& event : seen_)
        if (event.kind == kind) return event;
      return std::nullopt;
    }
  }
}

std::vector<int16_t> ProbeStream::TakeSamples() {
  std::lock_guard lock(mutex_);
  return std::exchange(samples_, {});
}

std::vector<ProbeEvent> ProbeStream::TakeEvents() {
  std::lock_guard lock(mutex_);
  return std::exchange(events_, {});
}

int ProbeStream::Stop(std::chrono::milliseconds limit, int signal) {
  if (signal != 0)
    process_->Signal(signal);
  else
    process_->CloseInput();
  return Wait(limit);
}

int ProbeStream::Wait(std::chrono::milliseconds limit) {
  const int status = process_->Wait(limit);
  if (status < 0) process_->Kill();
  CheckEnd();
  return status;
}

void ProbeStream::CheckEnd() {
  std::lock_guard lock(mutex_);
  if (!pending_.empty() && protocol_errors_.empty())
    protocol_errors_.push_back("the stream ended inside a sample");
}

std::optional<std::string> ProbeStream::FailureStage() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

std::vector<std::string> ProbeStream::ProtocolErrors() const {
  std::lock_guard lock(mutex_);
  return protocol_errors_;
}

}  // namespace kestrune::host
