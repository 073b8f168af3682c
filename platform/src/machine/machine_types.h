// The plain types the machine interface speaks in: no world-file type crosses it.
#pragma once

#include <cstdint>
#include <string>

namespace kestrune::platform {

// How an engine's voice processing removes the echo: a real canceller, or the exact model (the
// known echo subtracted down to `residual_db` below its level).
struct VoiceModelSpec {
  enum class Kind { kCanceller, kExact };
  Kind kind = Kind::kCanceller;
  double residual_db = -60.0;
  bool operator==(const VoiceModelSpec& other) const = default;
};

// What an audio engine needs to know of a device it binds or plays to.
struct EngineDevice {
  std::string uid;
  bool has_input = false;
  bool has_output = false;
  double output_rate = 48000.0;  // of its output, when it has one
};

// The microphone an engine hears through: the machine's side of the engine's input. Called on
// the engine's audio thread only, once per cycle, after the cycle's mix went to the output device.
class EngineMicrophone {
 public:
  virtual ~EngineMicrophone() = default;
  // Adds `count` samples at `rate` of what the microphone hears to `microphone`, and to `echo`
  // the part of them that is the output device's own playback where the machine knows it
  // (both zeroed by the caller). `device_frames`: the output device's frames in this cycle;
  // `sample_time`: engine frames rendered before this cycle.
  virtual void Hear(uint32_t count, double rate, uint32_t device_frames, double sample_time,
                    float* microphone, float* echo) = 0;
  // How much later than the engine renders its output the microphone hears that output's echo,
  // where the machine measures it (0: it hears it at once, or the machine knows the echo itself).
  virtual double EchoDelaySeconds() const { return 0.0; }
};

}  // namespace kestrune::platform
