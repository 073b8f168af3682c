// Voice processing of an engine's input: removes what the engine plays from what the microphone
// hears, with the real echo canceller (the engine's mix as its reference) or with the world's
// exact model. Works in 10 ms frames, so it hands back processed audio in steps of 480 samples.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "echo_canceller.h"
#include "machine/machine_types.h"

namespace kestrune::platform::engine {

class VoiceProcessor {
 public:
  // Null when the canceller cannot be set up.
  static std::unique_ptr<VoiceProcessor> Create(const VoiceModelSpec& model);
  ~VoiceProcessor();
  VoiceProcessor(const VoiceProcessor&) = delete;
  VoiceProcessor& operator=(const VoiceProcessor&) = delete;

  // Takes `count` samples of the engine's mix, of the microphone and of the echo in it (the
  // microphone's share that came from the loudspeaker), and appends every processed sample that
  // is ready to `out`. Bypassed frames pass the microphone as it is.
  void Process(const float* mix, const float* microphone, const float* echo, uint32_t count,
               bool bypassed, std::vector<float>& out);
  // Holds the engine's mix back by `samples` before it meets the microphone as the reference,
  // for a microphone that hears the output's echo that much later. A change inserts silence or
  // drops reference samples; the canceller's own delay estimate covers what is left.
  void SetReferenceDelay(uint32_t samples);
  uint32_t ReferenceDelay() const { return reference_delay_; }

 private:
  explicit VoiceProcessor(const VoiceModelSpec& model) : model_(model) {}

  VoiceModelSpec model_;
  KestrunePlatformEcho* canceller_ = nullptr;
  // What waits for a full frame; mix_ holds reference_delay_ more samples than microphone_.
  std::vector<float> mix_, microphone_, echo_;
  uint32_t reference_delay_ = 0;
  float frame_out_[kKestrunePlatformEchoFrames];
};

}  // namespace kestrune::platform::engine
