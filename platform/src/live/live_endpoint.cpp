#include "live/live_endpoint.h"

#include <algorithm>
#include <cstdio>

#include "common/line_text.h"
#include "process/host_clock.h"

namespace kestrune::platform {
namespace {

// At most this many cycles wait in either direction; the reader drops older samples, so a
// stalled reader costs memory and delay of a few cycles only.
constexpr size_t kMaxCycles = 8;
// The rings hold twice that, so that the writer drops its newest samples only when the reader
// has stalled for as long again.
constexpr size_t kRingCycles = 2 * kMaxCycles;
// Stamps of the recorded pushes waiting at once: one a stream cycle.
constexpr size_t kStampSlots = 4 * kRingCycles;

}  // namespace

LiveEndpoint::LiveEndpoint(std::shared_ptr<live::Session> session, live::DeviceNames names,
                           std::optional<live::StreamParams> input,
                           std::optional<live::StreamParams> output, uint32_t cycle_frames)
    : session_(std::move(session)),
      names_(std::move(names)),
      input_(input),
      output_(output),
      cycle_frames_(cycle_frames) {}

LiveEndpoint::~LiveEndpoint() {
  Stopped();
}

void LiveEndpoint::Started() {
  if (record_ || playback_) return;  // started again from inside a cycle: the streams go on
  const size_t ring_frames =
      kRingCycles * std::max<size_t>(cycle_frames_, input_ ? input_->FramesPerCycle() : 0);
  if (input_ && !recorded_)
    recorded_ = std::make_unique<live::FrameRing>(ring_frames, input_->channels,
                                                  input_->sample_rate, kStampSlots);
  if (output_ && !to_play_)
    to_play_ = std::make_unique<live::FrameRing>(
        kRingCycles * std::max<size_t>(cycle_frames_, output_->FramesPerCycle()), output_->channels,
        output_->sample_rate);
  // No stream runs now: the rings may be emptied from here.
  if (recorded_) recorded_->Clear();
  if (to_play_) to_play_->Clear();
  pending_frames_ = 0;
  const bool paced_by_record = !output_;
  std::string error;
  if (input_) {
    record_ = live::RecordStream::Open(
        *session_, names_.source, *input_,
        [this, paced_by_record](const float* samples, size_t frames,
                                const live::StreamTiming& timing) {
          recorded_->Push(samples, frames, timing.host_time_ns);
          if (!paced_by_record) return;
          pending_frames_ += frames;
          pacer().Push(pending_frames_ / cycle_frames_);
          pending_frames_ %= cycle_frames_;
        },
        error);
    if (!record_) std::fprintf(stderr, "kestrune-platform: %s\n", EscapeForLine(error).c_str());
  }
  if (output_) {
    playback_ = live::PlaybackStream::Open(
        *session_, names_.sink, *output_,
        [this](float* samples, size_t frames, const live::StreamTiming& timing) {
          to_play_->Trim(kMaxCycles * size_t{cycle_frames_});
          const size_t have = to_play_->Pop(samples, frames);
          std::fill(samples + have * output_->channels, samples + frames * output_->channels, 0.0f);
          // The cycle this push asks for plays after what is queued now.
          play_ns_.store(timing.host_time_ns, std::memory_order_relaxed);
          pacer().Push();
        },
        error);
    if (!playback_) std::fprintf(stderr, "kestrune-platform: %s\n", EscapeForLine(error).c_str());
  }
}

void LiveEndpoint::Stopped() {
  // Destroying a stream waits for its callback, which touches only the rings and the pacer.
  record_.reset();
  playback_.reset();
}

void LiveEndpoint::FillInput(float* interleaved, uint32_t frames, uint32_t, double) {
  if (!recorded_) return;
  recorded_->Trim(kMaxCycles * size_t{cycle_frames_});
  uint64_t captured_ns = 0;
  if (recorded_->Pop(interleaved, frames, &captured_ns) > 0)
    cycle_input_ns_ = captured_ns;
  else if (cycle_input_ns_ != 0 && input_->sample_rate > 0)  // nothing came: it stood in
    cycle_input_ns_ += uint64_t{frames} * 1000000000ull / input_->sample_rate;
}

void LiveEndpoint::TakeOutput(const float* interleaved, uint32_t frames, uint32_t, double) {
  if (to_play_) to_play_->Push(interleaved, frames);
}

bool LiveEndpoint::CycleHostTimes(uint64_t* input_ns, uint64_t* output_ns) {
  // A direction without a stream is stamped with the cycle's start.
  const uint64_t now = MonotonicNs();
  *input_ns = input_ ? cycle_input_ns_ : now;
  *output_ns = now;
  if (to_play_ && output_->sample_rate > 0) {
    // What this cycle writes plays after the queued frames, one stream cycle after the last one
    // handed to the server.
    const uint64_t ahead =
        (to_play_->Waiting() + output_->FramesPerCycle()) * 1000000000ull / output_->sample_rate;
    *output_ns = play_ns_.load(std::memory_order_relaxed) + ahead;
  }
  return true;
}

}  // namespace kestrune::platform
