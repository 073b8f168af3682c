// An engine port on the live machine: the engine's playback stream on its output device renders
// the engine's mix, and its microphone is a record stream on the input device (EngineStreams).
// The machine knows no echo, so the microphone leaves the echo buffer zero; it reports the delay
// of the output's echo in what it hears instead, for the engine to align its canceller's reference.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "kestrune_pulse/engine_streams.h"
#include "machine/engine_port.h"

namespace kestrune::platform {

class LiveEnginePort final : public EnginePort {
 public:
  // `config`: the streams to open at Start; `render` is called with `context` per cycle.
  LiveEnginePort(std::shared_ptr<live::Session> session, live::EngineStreamsConfig config,
                 EngineRenderProc render, void* context);
  ~LiveEnginePort() override;

  OSStatus Start() override;
  void End() override;
  EngineMicrophone* Microphone() override;

 private:
  class Heard final : public EngineMicrophone {
   public:
    explicit Heard(LiveEnginePort& port) : port_(port) {}
    void Hear(uint32_t count, double rate, uint32_t device_frames, double sample_time,
              float* microphone, float* echo) override;
    double EchoDelaySeconds() const override;

   private:
    LiveEnginePort& port_;
  };

  const std::shared_ptr<live::Session> session_;
  const live::EngineStreamsConfig config_;
  const EngineRenderProc render_;
  void* const context_;
  Heard microphone_{*this};
  // Made by Start and ended by End (never concurrently).
  std::unique_ptr<live::EngineStreams> streams_;
  // The pair as the render last saw it, for the microphone heard inside the render.
  std::atomic<live::EngineStreams*> running_{nullptr};
};

}  // namespace kestrune::platform
