#include "live/live_tap_endpoint.h"

#include "process/host_clock.h"

namespace kestrune::platform {
namespace {

// At most this many mixed cycles wait for the device's audio thread; the reader drops older ones.
constexpr size_t kMaxCycles = 8;
// The ring holds twice that: the mixer drops its newest cycles only when the reader has stalled
// for as long again.
constexpr size_t kRingCycles = 2 * kMaxCycles;

}  // namespace

LiveTapEndpoint::LiveTapEndpoint(std::shared_ptr<live::Session> session,
                                 std::shared_ptr<LiveTapFeed> feed, live::StreamParams format)
    : session_(std::move(session)), feed_(std::move(feed)), format_(format) {}

LiveTapEndpoint::~LiveTapEndpoint() {
  // Harmless after an earlier stop, since resetting an empty pointer does nothing.
  Stopped();
}

void LiveTapEndpoint::Started() {
  if (mixer_) return;  // started again from inside a cycle: the mix goes on
  const size_t cycle_frames = format_.FramesPerCycle();
  if (!mixed_)
    mixed_ = std::make_unique<live::FrameRing>(kRingCycles * cycle_frames, format_.channels,
                                               format_.sample_rate, kRingCycles);
  mixed_->Clear();  // no mixer runs now
  const size_t cycle_samples = cycle_frames * format_.channels;
  // Called on libpulse's main-loop thread: it copies and wakes the device's IO thread, no more.
  mixer_ =
      feed_->OpenMixer(*session_, format_,
                       [this, cycle_frames, cycle_samples](const float* samples, size_t cycles,
                                                           const uint64_t* played_ns) {
                         for (size_t i = 0; i < cycles; ++i)
                           mixed_->Push(samples + i * cycle_samples, cycle_frames, played_ns[i]);
                         pacer().Push(cycles);
                       },
                       {});
  // Started once what the tap mixes flows (TapMixer::AwaitFlowing): its first cycle then holds
  // what is playing.
  if (mixer_) mixer_->AwaitFlowing();
}

void LiveTapEndpoint::Stopped() {
  mixer_.reset();  // the mixer's callback touches only the ring and the pacer
}

void LiveTapEndpoint::FillInput(float* interleaved, uint32_t frames, uint32_t, double) {
  if (!mixed_) return;
  mixed_->Trim(kMaxCycles * size_t{format_.FramesPerCycle()});
  uint64_t played_ns = 0;
  if (mixed_->Pop(interleaved, frames, &played_ns) > 0) cycle_input_ns_ = played_ns;
}

bool LiveTapEndpoint::CycleHostTimes(uint64_t* input_ns, uint64_t* output_ns) {
  *input_ns = cycle_input_ns_;
  *output_ns = MonotonicNs();  // an aggregate around a tap has no output
  return true;
}

}  // namespace kestrune::platform
