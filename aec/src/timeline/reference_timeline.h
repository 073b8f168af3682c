#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace kestrune::aec {

// Render audio stored as timestamped packets (nanoseconds on the caller's clock), about the
// newest 2 s of it, so that a capture frame can later be processed against the render that
// played during its own time window.
class ReferenceTimeline {
 public:
  struct Packet {
    int64_t timestamp_ns = 0;  // time of the first sample
    std::vector<float> samples;
  };

  static constexpr int32_t kMaxPacketSamples = 4096;
  static constexpr int64_t kRetentionNs = 2'000'000'000;
  static constexpr int64_t kMaxReadNs = 20'000'000;

  explicit ReferenceTimeline(int32_t sample_rate) : sample_rate_(sample_rate) {}

  // Stores a copy of the packet, or refuses it and changes nothing: a negative timestamp,
  // 0 or more than 4096 samples, a sample not finite or above 1 in magnitude, a timestamp not
  // after the newest packet, or a gap to the newest packet outside 0.8 to 1.2 times that
  // packet's duration. May throw std::bad_alloc, leaving the timeline unchanged.
  bool Push(const float* samples, int32_t count, int64_t timestamp_ns);

  // Fills count samples resampled by linear interpolation over [start_ns, start_ns +
  // duration_ns), or refuses and writes nothing when the stored render does not cover the window.
  bool Read(int64_t start_ns, int64_t duration_ns, float* out, int32_t count) const;

  void Clear() { packets_.clear(); }

  const std::deque<Packet>& packets() const { return packets_; }

 private:
  // Time between samples of the newest packet, taken from the spacing of the two newest packets.
  double LastSpacing() const;

  std::deque<Packet> packets_;
  int32_t sample_rate_;
};

}  // namespace kestrune::aec
