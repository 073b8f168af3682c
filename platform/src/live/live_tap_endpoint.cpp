#include "live/live_tap_endpoint.h"

#include <algorithm>

#include "config/fault_switches.h"
#include "process/host_clock.h"

namespace kestrune::platform {
namespace {

// At most this many mixed cycles wait for the device's audio thread; older ones are dropped.
constexpr size_t kMaxCycles = 8;

}  // namespace

LiveTapEndpoint::LiveTapEndpoint(std::shared_ptr<live::Session> session,
                                 std::shared_ptr<LiveTapFeed> feed, live::StreamFormat format)
    : session_(std::move(session)), feed_(std::move(feed)), format_(format) {}

LiveTapEndpoint::~LiveTapEndpoint() {
  Stopped();
}

IoPacerFactory LiveTapEndpoint::Pacers() {
  return [shared = shared_](const IoShape&) {
    auto pacer = std::make_shared<PushedPacer>();
    std::lock_guard lock(shared->mutex);
    shared->pacer = pacer;
    return pacer;
  };
}

void LiveTapEndpoint::Started() {
  if (mixer_) return;  // started again from inside a cycle: the mix goes on
  {
    std::lock_guard lock(shared_->mutex);
    shared_->mixed.clear();
    shared_->played_ns.clear();
  }
  const size_t cycle_samples = size_t{format_.FramesPerCycle()} * format_.channels;
  // Called on libpulse's main-loop thread: it copies and wakes the device's IO thread, no more.
  mixer_ = feed_->OpenMixer(
      *session_, format_,
      [shared = shared_, cycle_samples](const float* samples, size_t cycles,
                                        const uint64_t* played_ns) {
        std::shared_ptr<PushedPacer> pacer;
        {
          std::lock_guard lock(shared->mutex);
          shared->mixed.insert(shared->mixed.end(), samples, samples + cycles * cycle_samples);
          shared->played_ns.insert(shared->played_ns.end(), played_ns, played_ns + cycles);
          if (shared->played_ns.size() > kMaxCycles) {
            const size_t dropped = shared->played_ns.size() - kMaxCycles;
            shared->mixed.erase(
                shared->mixed.begin(),
                shared->mixed.begin() + static_cast<ptrdiff_t>(dropped * cycle_samples));
            shared->played_ns.erase(shared->played_ns.begin(),
                                    shared->played_ns.begin() + static_cast<ptrdiff_t>(dropped));
          }
          pacer = shared->pacer;
        }
        if (pacer) pacer->Push(cycles);
      },
      {});
  // Started once what the tap mixes flows (TapMixer::AwaitFlowing): its first cycle then holds
  // what is playing.
  if (mixer_) mixer_->AwaitFlowing();
}

void LiveTapEndpoint::Stopped() {
  mixer_.reset();  // the mixer's callback takes only the shared leaf lock
}

void LiveTapEndpoint::FillInput(float* interleaved, uint32_t frames, uint32_t channels, double) {
  std::lock_guard lock(shared_->mutex);
  const size_t have =
      std::min<size_t>(static_cast<size_t>(frames) * channels, shared_->mixed.size());
  std::copy_n(shared_->mixed.begin(), have, interleaved);
  shared_->mixed.erase(shared_->mixed.begin(),
                       shared_->mixed.begin() + static_cast<ptrdiff_t>(have));
  if (!shared_->played_ns.empty()) {
    cycle_input_ns_ = shared_->played_ns.front();
    shared_->played_ns.pop_front();
  }
}

bool LiveTapEndpoint::CycleHostTimes(uint64_t* input_ns, uint64_t* output_ns) {
  *input_ns = cycle_input_ns_;
  *output_ns = MonotonicNs();  // an aggregate around a tap has no output
  return true;
}

bool LiveTapEndpoint::Stalled() {
  const FaultSwitches& faults = TheFaultSwitches();
  if (const uint64_t version = faults.Version(); version != switches_version_) {
    switches_version_ = version;
    stalled_ = faults.Check("ioStall").has_value();
  }
  return stalled_;
}

}  // namespace kestrune::platform
