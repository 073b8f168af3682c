#include "live/live_engine_port.h"

#include <algorithm>
#include <cstdio>

#include "common/line_text.h"

namespace kestrune::platform {

LiveEnginePort::LiveEnginePort(std::shared_ptr<live::Session> session,
                               live::EngineStreamsConfig config, EngineRenderProc render,
                               void* context)
    : session_(std::move(session)),
      config_(std::move(config)),
      render_(render),
      context_(context) {}

LiveEnginePort::~LiveEnginePort() {
  End();
}

OSStatus LiveEnginePort::Start() {
  std::string error;
  // The first render may come before open returns: until the pair is known it plays silence.
  // The render hands the pair to the microphone (`running_`), which is heard only inside it.
  auto pending = std::make_shared<std::atomic<live::EngineStreams*>>(nullptr);
  streams_ = live::EngineStreams::Open(
      *session_, config_,
      [this, pending](float* interleaved, size_t frames, uint32_t channels, uint64_t sample_time) {
        live::EngineStreams* streams = pending->load(std::memory_order_acquire);
        if (streams == nullptr) {
          std::fill(interleaved, interleaved + frames * channels, 0.0f);
          return;
        }
        running_.store(streams, std::memory_order_release);
        std::fill(interleaved, interleaved + frames * channels, 0.0f);
        render_(context_, interleaved, static_cast<uint32_t>(frames), channels,
                streams->OutputRate(), static_cast<double>(sample_time));
      },
      // A device or the server went away: the render is not called any more. Nothing is
      // printed here: the machine reports a server gone in one line, and its listeners tell the
      // engine's owner of a device removed.
      [](const std::string&) {}, error);
  if (!streams_) {
    std::fprintf(stderr, "kestrune-platform: %s\n", EscapeForLine(error).c_str());
    return kAudioHardwareUnspecifiedError;
  }
  pending->store(streams_.get(), std::memory_order_release);
  return kAudioHardwareNoError;
}

void LiveEnginePort::End() {
  if (streams_) streams_->End();
}

EngineMicrophone* LiveEnginePort::Microphone() {
  return config_.input.empty() ? nullptr : &microphone_;
}

void LiveEnginePort::Heard::Hear(uint32_t count, double rate, uint32_t, double, float* microphone,
                                 float*) {
  live::EngineStreams* streams = port_.running_.load(std::memory_order_acquire);
  if (streams != nullptr) streams->Hear(count, rate, microphone);
}

double LiveEnginePort::Heard::EchoDelaySeconds() const {
  live::EngineStreams* streams = port_.running_.load(std::memory_order_acquire);
  if (streams == nullptr) return 0.0;
  return static_cast<double>(std::max<int64_t>(streams->Latencies().echo_delay_us, 0)) / 1e6;
}

}  // namespace kestrune::platform
