// A record stream's samples on their way from libpulse's main-loop thread (the producer) to the
// stream's IO thread (the consumer): a single-producer single-consumer ring allocated whole when
// the stream opens, so that neither side allocates, takes a lock or waits.
//
// The producer appends what arrives and hands it over in steps (`Publish`), each with the stamp
// of its end: when its last frame was captured. The consumer sees only what a stamp covers, so
// the frames it takes and the time it takes with them always agree. It reads frames where they
// lie and releases them once delivered; until then they keep their room.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrune::platform::live {

class RecordRing {
 public:
  struct Stamp {
    uint64_t end_frame = 0;  // frames appended before it
    uint64_t end_ns = 0;     // when the last of them was captured (monotonic clock)
    uint64_t latency_us = 0;
  };

  RecordRing(size_t capacity_frames, uint32_t channels)
      : channels_(std::max<uint32_t>(channels, 1)),
        samples_(std::max<size_t>(capacity_frames, 1) * channels_) {}

  // --- producer ---

  // Appends `count` samples clipped to full scale, or `count` zeros where `samples` is null (a
  // hole). What does not fit is dropped, the newest samples: a full ring never allocates, and
  // the consumer, stalled for longer than the ring holds, loses what came during the stall.
  void Append(const float* samples, size_t count) {
    const uint64_t released = released_.load(std::memory_order_acquire);
    count = std::min<size_t>(count, samples_.size() - (appended_ - released));
    for (size_t i = 0; i < count; ++i)
      samples_[(appended_ + i) % samples_.size()] =
          samples != nullptr ? std::clamp(samples[i], -1.0f, 1.0f) : 0.0f;
    appended_ += count;
  }
  // Frames appended and not yet released: what the consumer has still to deliver.
  size_t Undelivered() const {
    return (appended_ - released_.load(std::memory_order_acquire)) / channels_;
  }
  // Hands over everything appended so far, the last frame captured at `end_ns`. While the
  // consumer has not taken any of the last kStampSlots stamps the step is left out: what it
  // covers goes with the next one.
  void Publish(uint64_t end_ns, uint64_t latency_us) {
    const uint64_t stamp = published_.load(std::memory_order_relaxed);
    if (stamp - taken_.load(std::memory_order_acquire) >= kStampSlots) return;
    stamps_[stamp % kStampSlots] = {appended_ / channels_, end_ns, latency_us};
    published_.store(stamp + 1, std::memory_order_release);
  }

  // --- consumer ---

  // The latest stamp handed over since the last call, if there is one; older ones are passed.
  bool TakeStamp(Stamp& latest) {
    const uint64_t taken = taken_.load(std::memory_order_relaxed);
    const uint64_t published = published_.load(std::memory_order_acquire);
    if (published == taken) return false;
    latest = stamps_[(published - 1) % kStampSlots];
    taken_.store(published, std::memory_order_release);
    return true;
  }
  // Copies `frames` frames from frame `first` on, which a stamp taken covers, to `out`.
  void Read(uint64_t first, size_t frames, float* out) const {
    for (size_t i = 0, at = first * channels_; i < frames * channels_; ++i)
      out[i] = samples_[(at + i) % samples_.size()];
  }
  // Gives the room of the frames before `end` back to the producer.
  void Release(uint64_t end) { released_.store(end * channels_, std::memory_order_release); }

 private:
  // The producer writes a stamp only into a slot the consumer is not reading: fewer than this
  // many stamps ahead of the last one taken.
  static constexpr uint64_t kStampSlots = 16;

  const uint32_t channels_;
  std::vector<float> samples_;
  uint64_t appended_ = 0;               // samples; producer only
  std::atomic<uint64_t> released_{0};   // samples; by the consumer
  Stamp stamps_[kStampSlots];           // each written before `published_` counts it
  std::atomic<uint64_t> published_{0};  // stamps, by the producer
  std::atomic<uint64_t> taken_{0};      // stamps passed, by the consumer
};

}  // namespace kestrune::platform::live
