#include "kestrune_host/voice_audio.h"

#include <signal.h>
#include <sodium.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace kestrune::host {

using nlohmann::json;

namespace {

constexpr size_t kFrameBytes = 320;    // 10 ms at 16 kHz
constexpr size_t kMonitorBytes = 960;  // 10 ms at 48 kHz

std::string Base64(const std::string& bytes) {
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();
  return text;
}

std::string LittleEndian(const int16_t* samples, size_t count) {
  std::string bytes(2 * count, '\0');
  for (size_t i = 0; i < count; ++i) {
    const auto v = static_cast<uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<char>(v & 0xff);
    bytes[2 * i + 1] = static_cast<char>(v >> 8);
  }
  return bytes;
}

// Appends whole frames of `pending` + data to `samples`, keeping the rest in `pending`.
void TakeWholeFrames(std::string& pending, const char* data, size_t size, size_t frame,
                     std::vector<int16_t>& samples) {
  pending.append(data, size);
  const size_t whole = pending.size() / frame * frame;
  for (size_t i = 0; i + 1 < whole; i += 2)
    samples.push_back(static_cast<int16_t>(static_cast<uint8_t>(pending[i]) |
                                           static_cast<uint8_t>(pending[i + 1]) << 8));
  pending.erase(0, whole);
}

std::optional<VoiceEvent> ParseEvent(const std::string& line) {
  const json event = json::parse(line, nullptr, false);
  if (!event.is_object() || !event.contains("event") || !event["event"].is_string())
    return std::nullopt;
  VoiceEvent parsed{};
  parsed.line = line;
  const std::string name = event["event"];
  try {
    if (name == "probe-ready") {
      parsed.kind = VoiceEvent::Kind::kProbeReady;
      parsed.duckingMode = event.at("duckingMode").get<std::string>();
    } else if (name == "playback-queued") {
      parsed.kind = VoiceEvent::Kind::kPlaybackQueued;
      parsed.id = event.at("id").get<double>();
    } else if (name == "playback-rendered") {
      parsed.kind = VoiceEvent::Kind::kPlaybackRendered;
      parsed.renderedSamples = event.at("samples").get<uint64_t>();
    } else if (name == "diagnostic-bypass") {
      parsed.kind = VoiceEvent::Kind::kDiagnosticBypass;
      parsed.bypassed = event.at("enabled").get<bool>();
    } else if (name == "probe-summary") {
      parsed.kind = VoiceEvent::Kind::kProbeSummary;
      parsed.mediaUnderruns = event.at("mediaUnderruns").get<uint64_t>();
    } else if (name == "capture-failed") {
      parsed.kind = VoiceEvent::Kind::kCaptureFailed;
      parsed.stage = event.at("stage").get<std::string>();
    } else {
      return std::nullopt;
    }
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return parsed;
}

}  // namespace

VoiceAudio::VoiceAudio(std::string program, std::map<std::string, std::string> environment,
                       std::chrono::milliseconds query_limit)
    : program_(std::move(program)),
      environment_(std::move(environment)),
      query_limit_(query_limit) {}

VoiceCapabilities VoiceAudio::Capabilities() const {
  const std::string out =
      RunQuery(program_, {"--capabilities"}, environment_, query_limit_, "capture-failed");
  try {
    const json caps = json::parse(out);
    VoiceCapabilities result;
    result.streamVersion = caps.at("streamVersion").get<int>();
    result.duplexPlayback = caps.at("duplexPlayback").get<bool>();
    result.mediaPlayback = caps.at("mediaPlayback").get<bool>();
    result.microphoneAuthorized = caps.at("microphoneAuthorized").get<bool>();
    result.outputSupported = caps.at("outputSupported").get<bool>();
    result.virtualMicExternalReader = caps.at("virtualMicExternalReader").get<bool>();
    result.adaptiveDuckingSupported = caps.at("adaptiveDuckingSupported").get<bool>();
    return result;
  } catch (const json::exception&) {
    throw HelperError(program_ + " answered --capabilities with something else: " + out);
  }
}

std::vector<InputDevice> VoiceAudio::Inputs() const {
  const std::string out =
      RunQuery(program_, {"--inputs"}, environment_, query_limit_, "capture-failed");
  try {
    std::vector<InputDevice> inputs;
    const json answer = json::parse(out);
    for (const json& entry : answer.at("inputs"))
      inputs.push_back({entry.at("uid").get<std::string>(), entry.at("name").get<std::string>(),
                        entry.at("default").get<bool>()});
    return inputs;
  } catch (const json::exception&) {
    throw HelperError(program_ + " answered --inputs with something else: " + out);
  }
}

std::unique_ptr<VoiceStream> VoiceAudio::Start(const std::string& input_uid,
                                               VoiceStreamOptions options,
                                               std::chrono::milliseconds ready_limit) const {
  std::unique_ptr<VoiceStream> stream(
      new VoiceStream(program_, environment_, input_uid, std::move(options)));
  if (!stream->WaitForEvent(VoiceEvent::Kind::kProbeReady, ready_limit)) {
    stream->Stop(std::chrono::seconds(2));
    if (auto stage = stream->FailureStage()) throw HelperFailure(*stage);
    throw HelperError(program_ + " did not become ready within " +
                      std::to_string(ready_limit.count()) + " ms");
  }
  return stream;
}

VoiceStream::VoiceStream(const std::string& program,
                         const std::map<std::string, std::string>& environment,
                         const std::string& input_uid, VoiceStreamOptions options)
    : options_(std::move(options)) {
  process_ = std::make_unique<HelperProcess>(
      HelperProcess::Options{program,
                             {options_.diagnostic ? "--stream-diagnostic" : "--stream"},
                             environment,
                             options_.diagnostic},
      HelperProcess::Handlers{
          [this](const char* data, size_t size) { OnOutput(data, size, false); },
          [this](const std::string& line) { OnLine(line); },
          [this](const char* data, size_t size) { OnOutput(data, size, true); }});
  process_->Write(json({{"inputUID", input_uid}}).dump() + "\n");
}

VoiceStream::~VoiceStream() {
  if (process_) {
    process_->CloseInput();
    if (process_->Wait(std::chrono::seconds(5)) < 0) process_->Kill();
  }
}

void VoiceStream::OnOutput(const char* data, size_t size, bool monitor) {
  std::vector<int16_t> samples;
  {
    std::lock_guard lock(mutex_);
    TakeWholeFrames(monitor ? pending_monitor_ : pending_out_, data, size,
                    monitor ? kMonitorBytes : kFrameBytes, samples);
  }
  if (samples.empty()) return;
  const auto& handler = monitor ? options_.on_monitor : options_.on_frames;
  if (handler) {
    handler(samples.data(), samples.size());
    return;
  }
  std::lock_guard lock(mutex_);
  auto& into = monitor ? monitor_ : capture_;
  into.insert(into.end(), samples.begin(), samples.end());
}

void VoiceStream::OnLine(const std::string& line) {
  const std::optional<VoiceEvent> event = ParseEvent(line);
  {
    std::lock_guard lock(mutex_);
    if (!event) {
      if (protocol_errors_.size() < 100)
        protocol_errors_.push_back("not an event: " + line.substr(0, 200));
    } else {
      if (event->kind == VoiceEvent::Kind::kCaptureFailed) failure_ = event->stage;
      seen_.push_back(*event);
      if (!options_.on_event) events_.push_back(*event);
    }
  }
  changed_.notify_all();
  if (event && options_.on_event) options_.on_event(*event);
}

std::vector<uint32_t> VoiceStream::Play(PlaybackChannel channel, int rate,
                                        const std::vector<int16_t>& pcm, PlaybackForm form,
                                        bool acknowledge) {
  if (rate < 8000 || rate > 48000) throw HelperError("a rate from 8000 to 48000 Hz is needed");
  if (form == PlaybackForm::kBinary && channel != PlaybackChannel::kMedia)
    throw HelperError("binary frames play on the media channel only");
  const size_t block = static_cast<size_t>(rate / 10);  // 100 ms
  std::vector<uint32_t> ids;
  for (size_t at = 0; at < pcm.size(); at += block) {
    const size_t count = std::min(block, pcm.size() - at);
    const std::string bytes = LittleEndian(pcm.data() + at, count);
    const uint32_t id = next_id_++;
    ids.push_back(id);
    if (form == PlaybackForm::kJson) {
      json command = {{"type", "play"}, {"id", id}, {"rate", rate}, {"pcm", Base64(bytes)}};
      if (channel == PlaybackChannel::kMedia) command["channel"] = "media";
      process_->Write(command.dump() + "\n");
    } else {
      std::string header(12, '\0');
      header[1] = acknowledge ? 1 : 0;
      for (int i = 0; i < 4; ++i) {
        header[2 + i] = static_cast<char>(id >> (8 * i));
        header[6 + i] = static_cast<char>(static_cast<uint32_t>(rate) >> (8 * i));
      }
      header[10] = static_cast<char>(bytes.size() & 0xff);
      header[11] = static_cast<char>(bytes.size() >> 8);
      process_->Write(header + bytes);
    }
  }
  return ids;
}

void VoiceStream::StopPlayback(PlaybackChannel channel) {
  process_->Write(json({{"type", "stop-playback"},
                        {"channel", channel == PlaybackChannel::kMedia ? "media" : "speech"}})
                      .dump() +
                  "\n");
}

void VoiceStream::SetBypass(bool bypassed) {
  process_->Write(json({{"type", "diagnostic-bypass"}, {"enabled", bypassed}}).dump() + "\n");
}

std::optional<VoiceEvent> VoiceStream::WaitForEvent(VoiceEvent::Kind kind,
                                                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      for (const VoiceEvent& event : seen_)
        if (event.kind == kind) return event;
      if (failure_) return std::nullopt;
      changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
    // A helper that has ended sends nothing more.
    if (process_->Wait(std::chrono::milliseconds(0)) >= 0 ||
        std::chrono::steady_clock::now() >= deadline) {
      std::lock_guard lock(mutex_);
      for (const VoiceEvent& event : seen_)
        if (event.kind == kind) return event;
      return std::nullopt;
    }
  }
}

std::vector<int16_t> VoiceStream::TakeCapture() {
  std::lock_guard lock(mutex_);
  return std::exchange(capture_, {});
}

std::vector<int16_t> VoiceStream::TakeMonitor() {
  std::lock_guard lock(mutex_);
  return std::exchange(monitor_, {});
}

std::vector<VoiceEvent> VoiceStream::TakeEvents() {
  std::lock_guard lock(mutex_);
  return std::exchange(events_, {});
}

int VoiceStream::Stop(std::chrono::milliseconds limit, int signal) {
  if (signal != 0)
    process_->Signal(signal);
  else
    process_->CloseInput();
  int status = process_->Wait(limit);
  if (status < 0) process_->Kill();
  std::lock_guard lock(mutex_);
  if (!pending_out_.empty())
    protocol_errors_.push_back("the stream ended inside a frame (" +
                               std::to_string(pending_out_.size()) + " bytes)");
  return status;
}

std::optional<std::string> VoiceStream::FailureStage() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

std::vector<std::string> VoiceStream::ProtocolErrors() const {
  std::lock_guard lock(mutex_);
  return protocol_errors_;
}

}  // namespace kestrune::host
