/*
 * Drives the voice helper as a child process, either for one-shot queries or for a long-lived
 * stream. Queries go through QueryObject and are read field by field into structs. A stream is
 * started with one JSON line naming the input, and is handed to the caller only after the helper
 * reports "probe-ready". From then on commands are written as JSON lines or binary frames, while
 * samples and parsed events are pulled from the underlying HelperStream.
 */
#include "kestrune_host/voice_audio.h"

#include <signal.h>
#include <sodium.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "query.h"

namespace kestrune::host {

using nlohmann::json;

namespace {

constexpr size_t kFrameBytes = 320;    // 10 ms at 16 kHz
constexpr size_t kMonitorBytes = 960;  // 10 ms at 48 kHz

// The length libsodium gives includes the terminating NUL, which pop_back removes: 3 bytes need a
// buffer of 5 and leave 4 characters.
std::string Base64(const std::string& bytes) {
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();
  return text;
}

// Writes the low byte first whatever the host's byte order. The cast to unsigned keeps the shift
// free of sign extension: -2 is 0xfffe and becomes fe ff.
std::string LittleEndian(const int16_t* samples, size_t count) {
  std::string bytes(2 * count, '\0');
  for (size_t i = 0; i < count; ++i) {
    const auto v = static_cast<uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<char>(v & 0xff);
    bytes[2 * i + 1] = static_cast<char>(v >> 8);
  }
  return bytes;
}

// Gives nullopt for a line that is no event, for an unknown event name, and for a known event
// whose field is missing or has the wrong type. Each kind fills only its own field beside the
// line, so check the kind before reading a value.
std::optional<VoiceEvent> ParseEvent(const std::string& line) {
  const auto object = EventObject(line);
  if (!object) return std::nullopt;
  const auto& [event, name] = *object;
  VoiceEvent parsed{};
  parsed.line = line;
  // Both at() and get() throw json::exception, so one handler covers absent and mistyped fields in
  // every branch.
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

// Every field is required: one that is absent or mistyped throws inside the reader, and
// QueryObject turns that into a HelperError quoting the whole answer.
VoiceCapabilities VoiceAudio::Capabilities() const {
  return QueryObject<VoiceCapabilities>(
      program_, "--capabilities", environment_, query_limit_, "capture-failed",
      [](const json& caps) {
        VoiceCapabilities result;
        result.streamVersion = caps.at("streamVersion").get<int>();
        result.duplexPlayback = caps.at("duplexPlayback").get<bool>();
        result.mediaPlayback = caps.at("mediaPlayback").get<bool>();
        result.microphoneAuthorized = caps.at("microphoneAuthorized").get<bool>();
        result.outputSupported = caps.at("outputSupported").get<bool>();
        result.virtualMicExternalReader = caps.at("virtualMicExternalReader").get<bool>();
        result.adaptiveDuckingSupported = caps.at("adaptiveDuckingSupported").get<bool>();
        return result;
      });
}

std::vector<InputDevice> VoiceAudio::Inputs() const {
  return QueryObject<std::vector<InputDevice>>(
      program_, "--inputs", environment_, query_limit_, "capture-failed", [](const json& answer) {
        std::vector<InputDevice> inputs;
        // An empty array gives an empty list, but a missing "inputs" key is an error.
        for (const json& entry : answer.at("inputs"))
          inputs.push_back({entry.at("uid").get<std::string>(), entry.at("name").get<std::string>(),
                            entry.at("default").get<bool>()});
        return inputs;
      });
}

std::unique_ptr<VoiceStream> VoiceAudio::Start(const std::string& input_uid,
                                               VoiceStreamOptions options,
                                               std::chrono::milliseconds ready_limit) const {
  std::unique_ptr<VoiceStream> stream(
      new VoiceStream(program_, environment_, input_uid, std::move(options)));
  // An empty result means that no ready event came, whether the helper failed, exited or was
  // merely slow. The stream is stopped before its stage and diagnostics are read. A stage gives
  // HelperFailure, and anything else the plain timeout message.
  if (!stream->WaitForEvent(VoiceEvent::Kind::kProbeReady, ready_limit)) {
    stream->Stop(std::chrono::seconds(2));
    if (auto stage = stream->FailureStage()) throw HelperFailure(*stage, stream->Diagnostics());
    throw HelperError(program_ + " did not become ready within " +
                      std::to_string(ready_limit.count()) + " ms");
  }
  return stream;
}

VoiceStream::VoiceStream(const std::string& program,
                         const std::map<std::string, std::string>& environment,
                         const std::string& input_uid, const VoiceStreamOptions& options)
    : diagnostic_(options.diagnostic) {
  // Tells the generic stream how to read this helper: how a line becomes an event, which event
  // names a failure stage, and the byte size of a whole frame of each of the two sample kinds.
  HelperStream<VoiceEvent>::Format format{
      ParseEvent,
      [](const VoiceEvent& event) -> std::optional<std::string> {
        if (event.kind != VoiceEvent::Kind::kCaptureFailed) return std::nullopt;
        return event.stage;
      },
      kFrameBytes, kMonitorBytes};
  stream_ = std::make_unique<HelperStream<VoiceEvent>>(
      HelperProcess::Options{program,
                             {options.diagnostic ? "--stream-diagnostic" : "--stream"},
                             environment,
                             options.diagnostic},
      std::move(format),
      HelperStream<VoiceEvent>::Handlers{options.on_frames, options.on_monitor, options.on_event});
  try {
    stream_->Write(json({{"inputUID", input_uid}}).dump() + "\n");
  } catch (const HelperError&) {
    // A helper that has already ended is reported by the wait for "probe-ready".
  }
}

// Splits the samples into blocks of about 100 ms and sends each as its own command, returning the
// ids in sending order. All checks come before the first write, so a refused call sends nothing
// and uses up no id. Empty input passes the checks and returns no ids.
std::vector<uint32_t> VoiceStream::Play(PlaybackChannel channel, int rate,
                                        const std::vector<int16_t>& pcm, PlaybackForm form,
                                        bool acknowledge) {
  // The upper bound also keeps a binary block within its 16-bit length field: 48000 Hz gives 4800
  // samples, or 9600 bytes. The lower one keeps the block size above zero, without which the loop
  // would not advance.
  if (rate < 8000 || rate > 48000) throw HelperError("a rate from 8000 to 48000 Hz is needed");
  if (form == PlaybackForm::kBinary && channel != PlaybackChannel::kMedia)
    throw HelperError("binary frames play on the media channel only");
  if (auto ended = stream_->Ended()) throw HelperError("the stream has ended: " + *ended);
  // Integer division rounds down, so 11025 Hz gives blocks of 1102 samples.
  const size_t block = static_cast<size_t>(rate / 10);  // 100 ms
  std::vector<uint32_t> ids;
  for (size_t at = 0; at < pcm.size(); at += block) {
    const size_t count = std::min(block, pcm.size() - at);
    const std::string bytes = LittleEndian(pcm.data() + at, count);
    // Both channels and both forms draw from this one counter, so an id names one block within the
    // stream.
    const uint32_t id = next_id_++;
    ids.push_back(id);
    if (form == PlaybackForm::kJson) {
      json command = {{"type", "play"}, {"id", id}, {"rate", rate}, {"pcm", Base64(bytes)}};
      if (channel == PlaybackChannel::kMedia) command["channel"] = "media";
      stream_->Write(command.dump() + "\n");
    } else {
      // The 12-byte header holds a zero byte, the acknowledge flag, the id in bytes 2 to 5, the
      // rate in 6 to 9 and the payload's byte count in 10 and 11, all low byte first. A full block
      // at 16000 Hz carries 80 3e 00 00 as its rate and, for 3200 bytes, 80 0c as its length.
      std::string header(12, '\0');
      header[1] = acknowledge ? 1 : 0;
      for (int i = 0; i < 4; ++i) {
        header[2 + i] = static_cast<char>(id >> (8 * i));
        header[6 + i] = static_cast<char>(static_cast<uint32_t>(rate) >> (8 * i));
      }
      header[10] = static_cast<char>(bytes.size() & 0xff);
      header[11] = static_cast<char>(bytes.size() >> 8);
      // Header and samples go out in one write, as the length in the header must be followed
      // directly by that many bytes.
      stream_->Write(header + bytes);
    }
  }
  return ids;
}

void VoiceStream::StopPlayback(PlaybackChannel channel) {
  stream_->Write(json({{"type", "stop-playback"},
                       {"channel", channel == PlaybackChannel::kMedia ? "media" : "speech"}})
                     .dump() +
                 "\n");
}

void VoiceStream::SetBypass(bool bypassed) {
  // The helper takes the command only in its diagnostic mode and ends any other stream on it.
  if (!diagnostic_)
    throw HelperError("the bypass needs a diagnostic stream (VoiceStreamOptions::diagnostic)");
  stream_->Write(json({{"type", "diagnostic-bypass"}, {"enabled", bypassed}}).dump() + "\n");
}

std::optional<VoiceEvent> VoiceStream::WaitForEvent(VoiceEvent::Kind kind,
                                                    std::chrono::milliseconds limit) {
  return stream_->WaitFor(kind, limit);
}

// Index 0 selects the capture samples and index 1, below, the monitor samples.
std::vector<int16_t> VoiceStream::TakeCapture() {
  return stream_->TakeSamples(0);
}
std::vector<int16_t> VoiceStream::TakeMonitor() {
  return stream_->TakeSamples(1);
}
std::vector<VoiceEvent> VoiceStream::TakeEvents() {
  return stream_->TakeEvents();
}
uint64_t VoiceStream::DroppedEvents() const {
  return stream_->DroppedEvents();
}

int VoiceStream::Stop(std::chrono::milliseconds limit, int signal) {
  return stream_->Stop(limit, signal);
}

std::optional<std::string> VoiceStream::FailureStage() const {
  return stream_->FailureStage();
}
std::vector<std::string> VoiceStream::ProtocolErrors() const {
  return stream_->ProtocolErrors();
}
std::vector<std::string> VoiceStream::Diagnostics() const {
  return stream_->Diagnostics();
}

}  // namespace kestrune::host
