#include "live/live_endpoint.h"

#include <algorithm>
#include <cstdio>

#include "common/line_text.h"
#include "process/host_clock.h"

namespace kestrune::platform {
namespace {

// At most this many cycles wait in either direction; older samples are dropped, so a stalled
// reader costs memory and delay of a few cycles only.
constexpr size_t kMaxCycles = 8;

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

IoPacerFactory LiveEndpoint::Pacers() {
  return PushedPacersInto(shared_);
}

void LiveEndpoint::Started() {
  if (record_ || playback_) return;  // started again from inside a cycle: the streams go on
  {
    std::lock_guard lock(shared_->mutex);
    shared_->recorded.clear();
    shared_->pending_frames = 0;
    shared_->to_play.clear();
  }
  const bool paced_by_record = !output_;
  std::string error;
  if (input_) {
    const uint32_t channels = input_->channels;
    const uint32_t cycle = cycle_frames_;
    record_ = live::RecordStream::Open(
        *session_, names_.source, *input_,
        [shared = shared_, channels, cycle, paced_by_record](const float* samples, size_t frames,
                                                             const live::StreamTiming& timing) {
          std::shared_ptr<PushedPacer> pacer;
          uint32_t cycles = 0;
          {
            std::lock_guard lock(shared->mutex);
            if (shared->recorded.empty()) shared->recorded_ns = timing.host_time_ns;
            shared->recorded.insert(shared->recorded.end(), samples, samples + frames * channels);
            const size_t limit = kMaxCycles * cycle * channels;
            if (shared->recorded.size() > limit) {
              const size_t dropped = shared->recorded.size() - limit;
              shared->recorded.erase(shared->recorded.begin(),
                                     shared->recorded.begin() + static_cast<ptrdiff_t>(dropped));
              shared->recorded_ns = timing.host_time_ns;  // close enough after a gap
            }
            if (paced_by_record) {
              shared->pending_frames += static_cast<uint32_t>(frames);
              cycles = shared->pending_frames / cycle;
              shared->pending_frames %= cycle;
              pacer = shared->pacer;
            }
          }
          if (pacer) pacer->Push(cycles);
        },
        error);
    if (!record_) std::fprintf(stderr, "kestrune-platform: %s\n", EscapeForLine(error).c_str());
  }
  if (output_) {
    const uint32_t channels = output_->channels;
    playback_ = live::PlaybackStream::Open(
        *session_, names_.sink, *output_,
        [shared = shared_, channels](float* samples, size_t frames,
                                     const live::StreamTiming& timing) {
          std::shared_ptr<PushedPacer> pacer;
          {
            std::lock_guard lock(shared->mutex);
            const size_t wanted = frames * channels;
            const size_t have = std::min(wanted, shared->to_play.size());
            std::copy_n(shared->to_play.begin(), have, samples);
            std::fill(samples + have, samples + wanted, 0.0f);
            shared->to_play.erase(shared->to_play.begin(),
                                  shared->to_play.begin() + static_cast<ptrdiff_t>(have));
            // The cycle this push asks for plays after what is queued now.
            shared->play_ns = timing.host_time_ns;
            pacer = shared->pacer;
          }
          if (pacer) pacer->Push();
        },
        error);
    if (!playback_) std::fprintf(stderr, "kestrune-platform: %s\n", EscapeForLine(error).c_str());
  }
}

void LiveEndpoint::Stopped() {
  // Destroying a stream waits for its callback; the callbacks take only the shared leaf lock.
  record_.reset();
  playback_.reset();
}

void LiveEndpoint::FillInput(float* interleaved, uint32_t frames, uint32_t channels, double) {
  std::lock_guard lock(shared_->mutex);
  const size_t have =
      std::min<size_t>(static_cast<size_t>(frames) * channels, shared_->recorded.size());
  std::copy_n(shared_->recorded.begin(), have, interleaved);
  cycle_input_ns_ = shared_->recorded_ns;
  shared_->recorded.erase(shared_->recorded.begin(),
                          shared_->recorded.begin() + static_cast<ptrdiff_t>(have));
  if (input_ && input_->sample_rate > 0)
    shared_->recorded_ns += have / channels * 1000000000ull / input_->sample_rate;
}

void LiveEndpoint::TakeOutput(const float* interleaved, uint32_t frames, uint32_t channels,
                              double) {
  std::lock_guard lock(shared_->mutex);
  shared_->to_play.insert(shared_->to_play.end(), interleaved,
                          interleaved + static_cast<size_t>(frames) * channels);
  const size_t limit = kMaxCycles * static_cast<size_t>(cycle_frames_) * channels;
  if (shared_->to_play.size() > limit)
    shared_->to_play.erase(
        shared_->to_play.begin(),
        shared_->to_play.begin() + static_cast<ptrdiff_t>(shared_->to_play.size() - limit));
}

bool LiveEndpoint::CycleHostTimes(uint64_t* input_ns, uint64_t* output_ns) {
  // A direction without a stream is stamped with the cycle's start.
  const uint64_t now = MonotonicNs();
  *input_ns = input_ ? cycle_input_ns_ : now;
  *output_ns = now;
  if (output_ && output_->sample_rate > 0 && output_->channels > 0) {
    std::lock_guard lock(shared_->mutex);
    // What this cycle writes plays after the queued frames, one stream cycle after the last one
    // handed to the server.
    const uint64_t ahead =
        (shared_->to_play.size() / output_->channels + output_->FramesPerCycle()) * 1000000000ull /
        output_->sample_rate;
    *output_ns = shared_->play_ns + ahead;
  }
  return true;
}

}  // namespace kestrune::platform
