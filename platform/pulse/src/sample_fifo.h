// A first-in first-out queue of samples for one thread (or callers holding one lock), allocated
// whole when it is made: appending beyond its capacity drops the oldest samples, so no append
// allocates.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kestrune::platform::live {

class SampleFifo {
 public:
  explicit SampleFifo(size_t capacity) : ring_(std::max<size_t>(capacity, 1)) {}

  size_t size() const { return size_; }
  // The `i`-th oldest sample, `i` < size().
  float operator[](size_t i) const { return ring_[(first_ + i) % ring_.size()]; }

  // Appends `count` samples, or `count` zeros when `samples` is null.
  void Append(const float* samples, size_t count) {
    if (count > ring_.size()) {  // only the newest fit
      if (samples != nullptr) samples += count - ring_.size();
      count = ring_.size();
    }
    Forget(size_ + count > ring_.size() ? size_ + count - ring_.size() : 0);
    for (size_t i = 0; i < count; ++i)
      ring_[(first_ + size_ + i) % ring_.size()] = samples != nullptr ? samples[i] : 0.0f;
    size_ += count;
  }
  // Drops the `count` oldest samples (all there are, at most).
  void Forget(size_t count) {
    count = std::min(count, size_);
    first_ = (first_ + count) % ring_.size();
    size_ -= count;
  }

 private:
  std::vector<float> ring_;
  size_t first_ = 0;
  size_t size_ = 0;
};

}  // namespace kestrune::platform::live
