/*
 * Cuts the incoming mix, microphone and echo samples into frames of 480 and takes the echo out of
 * each frame. Process queues its samples in three vectors and consumes them from the front in
 * step, so a microphone sample always meets the mix sample that SetReferenceDelay's lead puts
 * opposite it. Less than a frame stays queued for the next call.
 */
#include "engine/voice_processor.h"

#include <algorithm>
#include <cmath>

namespace kestrune::platform::engine {

std::unique_ptr<VoiceProcessor> VoiceProcessor::Create(const VoiceModelSpec& model) {
  std::unique_ptr<VoiceProcessor> processor(new VoiceProcessor(model));
  if (model.kind == VoiceModelSpec::Kind::kCanceller) {
    processor->canceller_ = kestrune_platform_echo_create();
    if (processor->canceller_ == nullptr) return nullptr;
  }
  return processor;
}

VoiceProcessor::VoiceProcessor(const VoiceModelSpec& model) : model_(model) {
  ReserveFor(kKestrunePlatformEchoFrames);
}

void VoiceProcessor::ReserveFor(uint32_t count) {
  // Fewer than a frame waits between calls, besides the reference's delay in mix_.
  const size_t pending = size_t{kKestrunePlatformEchoFrames} - 1 + count;
  mix_.reserve(kMostReferenceDelay + pending);
  microphone_.reserve(pending);
  echo_.reserve(pending);
  reserved_count_ = count;
}

VoiceProcessor::~VoiceProcessor() {
  kestrune_platform_echo_destroy(canceller_);
}

void VoiceProcessor::Process(const float* mix, const float* microphone, const float* echo,
                             uint32_t count, bool bypassed, std::vector<float>& out) {
  // Must come before the inserts, which would otherwise grow the vectors one by one.
  if (count > reserved_count_) ReserveFor(count);
  mix_.insert(mix_.end(), mix, mix + count);
  microphone_.insert(microphone_.end(), microphone, microphone + count);
  echo_.insert(echo_.end(), echo, echo + count);
  // Counts the samples consumed from all three queues: with 32 left over, a count of 512 gives
  // 544, so one frame goes out and 64 stay.
  size_t used = 0;
  while (microphone_.size() - used >= kKestrunePlatformEchoFrames &&
         mix_.size() - used >= kKestrunePlatformEchoFrames) {
    const float* m = microphone_.data() + used;
    const float* r = mix_.data() + used;
    const float* e = echo_.data() + used;
    if (bypassed) {
      std::copy(m, m + kKestrunePlatformEchoFrames, frame_out_);
    } else if (canceller_ != nullptr) {
      // A non-zero result falls back to the unprocessed microphone, so the output keeps its
      // length.
      if (kestrune_platform_echo_process(canceller_, r, m, frame_out_) != 0)
        std::copy(m, m + kKestrunePlatformEchoFrames, frame_out_);
    } else {
      // The exact model: the echo is known, so all but the residual of it is taken away.
      const auto keep = static_cast<float>(std::pow(10.0, model_.residual_db / 20.0));
      for (int i = 0; i < kKestrunePlatformEchoFrames; ++i)
        frame_out_[i] = m[i] - (1.0f - keep) * e[i];
    }
    out.insert(out.end(), frame_out_, frame_out_ + kKestrunePlatformEchoFrames);
    used += kKestrunePlatformEchoFrames;
  }
  // Erasing the same count everywhere keeps mix_ ahead by reference_delay_, and erase keeps the
  // capacity reserved.
  mix_.erase(mix_.begin(), mix_.begin() + static_cast<ptrdiff_t>(used));
  microphone_.erase(microphone_.begin(), microphone_.begin() + static_cast<ptrdiff_t>(used));
  echo_.erase(echo_.begin(), echo_.begin() + static_cast<ptrdiff_t>(used));
}

void VoiceProcessor::SetReferenceDelay(uint32_t samples) {
  samples = std::min(samples, kMostReferenceDelay);
  if (samples > reference_delay_) {
    // Silence goes in at the old end: from 480 to 1440, 960 zeros push every queued mix sample
    // that much later against the microphone.
    mix_.insert(mix_.begin(), samples - reference_delay_, 0.0f);
  } else {
    const size_t drop = std::min<size_t>(reference_delay_ - samples, mix_.size());
    mix_.erase(mix_.begin(), mix_.begin() + static_cast<ptrdiff_t>(drop));
  }
  reference_delay_ = samples;
}

}  // namespace kestrune::platform::engine
