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
  // The longest the reference is held back (2 s at 48 kHz, an echo path's delay at its worst);
  // room for it is made when the processor is created, so a change never allocates.
  static constexpr uint32_t kMostReferenceDelay = 96000;

  // Null when the canceller cannot be set up.
  static std::unique_ptr<VoiceProcessor> Create(const VoiceModelSpec& model);
  ~VoiceProcessor();
  VoiceProcessor(const VoiceProcessor&) = delete;
  VoiceProcessor& operator=(const VoiceProcessor&) = delete;

  // Takes `count` samples of the engine's mix, of the microphone and of the echo in it (the
  // microphone's share that came from the loudspeaker), and appends every processed sample that
  // is ready to `out`. Bypassed frames pass the microphone as it is. Allocates only for a `count`
  // larger than any before, and where `out` has no room for what it appends.
  void Process(const float* mix, const float* microphone, const float* echo, uint32_t count,
               bool bypassed, std::vector<float>& out);
  // Holds the engine's mix back by `samples` (at most kMostReferenceDelay) before it meets the
  // microphone as the reference, for a microphone that hears the output's echo that much later.
  // A change inserts silence or drops reference samples; the canceller's own delay estimate
  // covers what is left. Called on the audio thread: it never allocates.
  void SetReferenceDelay(uint32_t samples);
  uint32_t ReferenceDelay() const { return reference_delay_; }

 private:
  explicit VoiceProcessor(const VoiceModelSpec& model);
  // Makes the pending samples' room for cycles of `count` samples with the longest delay held.
  void ReserveFor(uint32_t count);

  VoiceModelSpec model_;
  KestrunePlatformEcho* canceller_ = nullptr;
  // What waits for a full frame (fewer than a frame after each Process); mix_ holds
  // reference_delay_ more samples than microphone_.
  std::vector<float> mix_, microphone_, echo_;
  uint32_t reference_delay_ = 0;
  uint32_t reserved_count_ = 0;  // the largest `count` the pending samples have room for
  float frame_out_[kKestrunePlatformEchoFrames];
};

}  // namespace kestrune::platform::engine
