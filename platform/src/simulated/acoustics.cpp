/*
 * Keeps the mono mix of an output in a ring and turns it into the echo a microphone hears. Frames
 * enter through Append; EchoPath::Mix reads them back at the microphone's rate, shifted by the
 * delay, convolves them with the room response if there is one, and adds the result to the
 * caller's buffer. A history's mutex lets writer and readers be different threads, but an EchoPath
 * reuses its buffers without a lock and so serves one caller at a time.
 */
#include "simulated/acoustics.h"

#include <algorithm>
#include <cmath>

namespace kestrune::platform {

// Ten seconds and one more frame: 480001 at 48000 Hz.
size_t OutputHistory::RingFrames(double rate) {
  return static_cast<size_t>(std::ceil(rate * 10.0)) + 1;
}

void OutputHistory::Reserve(double rate) {
  LockGuard lock(mutex_);
  ring_.reserve(RingFrames(rate));
}

void OutputHistory::Restart(double rate, uint64_t start_ns) {
  LockGuard lock(mutex_);
  rate_ = rate;
  start_ns_ = start_ns;
  written_ = 0;
  ring_.assign(RingFrames(rate), 0.0f);
}

void OutputHistory::Append(const float* interleaved, uint32_t frames, uint32_t channels) {
  LockGuard lock(mutex_);
  if (ring_.empty()) ring_.assign(RingFrames(rate_), 0.0f);
  const size_t size = ring_.size();
  for (uint32_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (uint32_t c = 0; c < channels; ++c)
      sum += interleaved[static_cast<size_t>(f) * channels + c];
    // Frames are numbered from the restart and the remainder picks the slot. With no channels
    // silence is stored, so the frame count still advances.
    ring_[static_cast<size_t>(written_ + f) % size] = channels > 0 ? sum / channels : 0.0f;
  }
  written_ += frames;
}

int64_t OutputHistory::Written() const {
  LockGuard lock(mutex_);
  return written_;
}

double OutputHistory::Rate() const {
  LockGuard lock(mutex_);
  return rate_;
}

uint64_t OutputHistory::StartNs() const {
  LockGuard lock(mutex_);
  return start_ns_;
}

float OutputHistory::SampleLocked(int64_t frame) const {
  if (frame < 0 || frame >= written_ || ring_.empty()) return 0.0f;
  // With 480001 slots and 480002 frames written, frame 480001 has replaced frame 0, and frame 1 is
  // the oldest still readable.
  if (written_ - frame > static_cast<int64_t>(ring_.size())) return 0.0f;
  return ring_[static_cast<size_t>(frame) % ring_.size()];
}

void OutputHistory::Read(double first, double step, uint32_t count, float* out) const {
  LockGuard lock(mutex_);
  for (uint32_t i = 0; i < count; ++i) {
    const double position = first + step * i;
    const double floor = std::floor(position);
    const auto frame = static_cast<int64_t>(floor);
    const auto fraction = static_cast<float>(position - floor);
    float value = SampleLocked(frame);
    // Position 10.25 gives three quarters of frame 10 and a quarter of frame 11; a position that
    // is all but whole skips the second lookup.
    if (fraction > 1e-6f) value += fraction * (SampleLocked(frame + 1) - value);
    out[i] = value;
  }
}

std::shared_ptr<OutputHistory> HistoryOf(const std::string& uid) {
  static Mutex mutex;
  static auto* histories PT_GUARDED_BY(mutex) =
      new std::map<std::string, std::shared_ptr<OutputHistory>>();
  LockGuard lock(mutex);
  auto& history = (*histories)[uid];
  if (!history) history = std::make_shared<OutputHistory>();
  return history;
}

const std::vector<float>* EchoPath::RoomAt(const EchoSpec& echo, double rate) {
  if (!echo.room_response || echo.room_response->empty()) return nullptr;
  // The response is compared by pointer; holding room_source_ keeps that address from being reused
  // by another response while the cache stands.
  if (room_source_ != echo.room_response || room_for_rate_ != rate) {
    // Resampled by interpolation to the microphone's rate, keeping the response's energy per
    // second of sound (so the echo's level does not depend on the rate).
    const std::vector<float>& source = *echo.room_response;
    // A 48000 Hz response for a 24000 Hz microphone has ratio 2: 960 samples become 480, each
    // scaled by 2.
    const double ratio = echo.room_rate / rate;
    const auto length = static_cast<size_t>(std::max(1.0, std::floor(source.size() / ratio)));
    room_.assign(length, 0.0f);
    for (size_t i = 0; i < length; ++i) {
      const double position = i * ratio;
      const auto at = static_cast<size_t>(position);
      const double fraction = position - at;
      const float a = source[std::min(at, source.size() - 1)];
      const float b = source[std::min(at + 1, source.size() - 1)];
      room_[i] = static_cast<float>((a + fraction * (b - a)) * ratio);
    }
    room_source_ = echo.room_response;
    room_for_rate_ = rate;
  }
  return &room_;
}

void EchoPath::Mix(const EchoSpec& echo, const OutputHistory& history, double first, double rate,
                   uint32_t count, float* mono) {
  if (echo.gain == 0.0) return;
  const double step = history.Rate() / rate;
  const double start = first - echo.delay_ms / 1000.0 * history.Rate();
  const std::vector<float>* room = RoomAt(echo, rate);
  const size_t taps = room ? room->size() : 1;
  // What reached the microphone's position, at its rate, with the room's reach before it.
  delayed_.assign(count + taps - 1, 0.0f);
  // Starts taps - 1 steps early so that even the first output sample has a full past to convolve:
  // 480 samples with 3 taps read 482, and delayed_[2] lines up with output 0.
  history.Read(start - step * static_cast<double>(taps - 1), step,
               static_cast<uint32_t>(delayed_.size()), delayed_.data());
  const auto gain = static_cast<float>(echo.gain);
  if (!room) {
    for (uint32_t i = 0; i < count; ++i) mono[i] += gain * delayed_[i];
    return;
  }
  const float* h = room->data();
  for (uint32_t i = 0; i < count; ++i) {
    const float* x = delayed_.data() + i + taps - 1;  // x[-m] is the sample m steps back
    float sum = 0.0f;
    for (size_t m = 0; m < taps; ++m) sum += h[m] * x[-static_cast<ptrdiff_t>(m)];
    mono[i] += gain * sum;
  }
}

}  // namespace kestrune::platform
