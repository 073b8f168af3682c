/*
 * Holds a run of render packets in time order and resamples a covered window of it onto an even
 * grid. Push validates the whole packet before storing it, so packets_ holds non-empty packets
 * with strictly increasing times, and Read relies on that for its divisions and its forward
 * search. The newest packet has no successor to measure against, so Read needs two packets and
 * takes that packet's sample spacing from LastSpacing.
 */
#include "timeline/reference_timeline.h"

#include <cmath>
#include <limits>

namespace kestrune::aec {
namespace {

constexpr double kMinSpacing = 0.8;
constexpr double kMaxSpacing = 1.2;
constexpr double kNsPerSecond = 1e9;

bool ValidSample(float x) {
  return std::isfinite(x) && std::fabs(x) <= 1.0f;
}

}  // namespace

bool ReferenceTimeline::Push(const float* samples, int32_t count, int64_t timestamp_ns) {
  if (timestamp_ns < 0 || samples == nullptr || count < 1 || count > kMaxPacketSamples) {
    return false;
  }
  if (!packets_.empty() && timestamp_ns <= packets_.back().timestamp_ns) return false;
  for (int32_t i = 0; i < count; ++i) {
    if (!ValidSample(samples[i])) return false;
  }
  if (!packets_.empty()) {
    // A run of packets must follow the nominal rate; a caller out of step clears and restarts.
    const Packet& newest = packets_.back();
    const double expected = static_cast<double>(newest.samples.size()) * kNsPerSecond /
                            static_cast<double>(sample_rate_);
    const double gap = static_cast<double>(timestamp_ns - newest.timestamp_ns);
    // Both limits are inclusive: 480 samples at 48 kHz last 10,000,000 ns, so gaps from 8,000,000
    // to 12,000,000 ns pass.
    if (gap < kMinSpacing * expected || gap > kMaxSpacing * expected) return false;
  }
  packets_.push_back(Packet{timestamp_ns, std::vector<float>(samples, samples + count)});
  // Eviction counts from the packet just added, and one exactly kRetentionNs older stays.
  while (packets_.size() >= 2 && timestamp_ns - packets_.front().timestamp_ns > kRetentionNs) {
    packets_.pop_front();
  }
  return true;
}

// Needs at least two packets, or size() - 2 wraps around; Read checks this first.
double ReferenceTimeline::LastSpacing() const {
  const Packet& newest = packets_[packets_.size() - 1];
  const Packet& before = packets_[packets_.size() - 2];
  return static_cast<double>(newest.timestamp_ns - before.timestamp_ns) /
         static_cast<double>(before.samples.size());
}

bool ReferenceTimeline::Read(int64_t start_ns, int64_t duration_ns, float* out,
                             int32_t count) const {
  // The order matters: duration_ns is known to be positive before the subtraction, so neither it
  // nor the later start_ns + duration_ns can overflow.
  if (out == nullptr || count < 1 || duration_ns < 1 || start_ns < 0 ||
      start_ns > std::numeric_limits<int64_t>::max() - duration_ns) {
    return false;
  }
  if (packets_.size() < 2 || duration_ns > kMaxReadNs) return false;
  if (start_ns < packets_.front().timestamp_ns) return false;

  const double last_spacing = LastSpacing();
  const Packet& newest = packets_.back();
  const double end = static_cast<double>(newest.timestamp_ns) +
                     static_cast<double>(newest.samples.size()) * last_spacing;
  const double start = static_cast<double>(start_ns);
  const double duration = static_cast<double>(duration_ns);
  if (start >= end || static_cast<double>(start_ns + duration_ns) > end) return false;

  // One forward pass: the output instants increase, so the packet search never moves back.
  size_t j = 0;
  const size_t last = packets_.size() - 1;
  for (int32_t i = 0; i < count; ++i) {
    // Instants start at start_ns and stop one step short of the end: 160 outputs over 10 ms finish
    // at 9,937,500 ns.
    const double t = static_cast<double>(i) * duration / static_cast<double>(count) + start;
    while (j < last && static_cast<double>(packets_[j + 1].timestamp_ns) <= t) ++j;
    const Packet& packet = packets_[j];
    const size_t size = packet.samples.size();
    // Each packet's samples are spread evenly up to the next packet, absorbing small gaps.
    const double spacing =
        j < last ? static_cast<double>(packets_[j + 1].timestamp_ns - packet.timestamp_ns) /
                       static_cast<double>(size)
                 : last_spacing;
    const double pos = (t - static_cast<double>(packet.timestamp_ns)) / spacing;
    size_t k = static_cast<size_t>(pos);
    // Rounding can lift pos to size for an instant just before the next packet; the clamp keeps
    // the index in range and frac then comes out near 1.
    if (k > size - 1) k = size - 1;
    const float a = packet.samples[k];
    float b = a;  // the newest packet's last sample is held
    if (k + 1 < size) {
      b = packet.samples[k + 1];
    } else if (j < last) {
      b = packets_[j + 1].samples[0];
    }
    const float frac = static_cast<float>(pos - static_cast<double>(k));
    out[i] = (b - a) * frac + a;
  }
  return true;
}

}  // namespace kestrune::aec
