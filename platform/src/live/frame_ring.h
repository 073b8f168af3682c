// Interleaved frames on their way from one thread to another: a single-producer single-consumer
// ring allocated whole when it is made, so that neither side allocates, takes a lock or waits.
// Each push may carry the monotonic time of its first frame (when it was captured, or when it
// played); a pop tells the time of its first frame from the latest stamp at or before it.
//
// What does not fit is dropped by the producer (the newest frames); a consumer that wants at most
// so much delay drops the oldest itself (`Trim`).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrune::platform::live {

class FrameRing {
 public:
  // Room for `capacity_frames` frames of `channels` channels at `rate`, and for `stamp_slots`
  // pushes' stamps waiting at once (0: no stamps); a push that finds no stamp slot free is
  // timed from the stamp before it.
  FrameRing(size_t capacity_frames, uint32_t channels, uint32_t rate, size_t stamp_slots = 0);

  // Producer: appends `frames` frames, the first of them at `first_ns` (0: not stamped).
  // Returns how many fitted.
  size_t Push(const float* interleaved, size_t frames, uint64_t first_ns = 0);

  // Consumer: copies up to `frames` of the oldest frames to `out`; returns how many there were.
  // `first_ns` (when given and something was popped): the time of the first one, 0 if unknown.
  size_t Pop(float* out, size_t frames, uint64_t* first_ns = nullptr);
  // Consumer: drops the oldest frames beyond `most`.
  void Trim(size_t most);

  // Frames waiting (either side; exact on the consumer's, at most this many on the producer's).
  size_t Waiting() const;
  // Neither side running: empties the ring.
  void Clear();

 private:
  struct Stamp {
    uint64_t frame = 0;  // the frame index it times
    uint64_t ns = 0;
  };
  // Consumer: takes the stamps of frames up to `frame` into `current_`.
  void TakeStampsUpTo(uint64_t frame);

  const uint32_t channels_;
  const uint32_t rate_;
  const size_t capacity_;  // frames
  std::vector<float> samples_;
  std::vector<Stamp> stamps_;
  std::atomic<uint64_t> written_{0};  // frames, by the producer
  std::atomic<uint64_t> read_{0};     // frames, by the consumer
  std::atomic<uint64_t> stamps_written_{0};
  std::atomic<uint64_t> stamps_read_{0};
  Stamp current_;  // consumer: the latest stamp taken
};

}  // namespace kestrune::platform::live
