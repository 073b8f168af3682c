// The IO endpoint of an aggregate device around a tap on the live machine: its input is the tap's
// mix (a TapMixer of the tap's feed, opened when the device starts), one cycle pushed per mixed
// cycle. The IOProcs run on the device's audio thread, never on the mixer's IO thread nor on
// libpulse's, and with no libpulse lock held. The mixed cycles come through a FrameRing made when
// the device first starts: libpulse's thread copies them in without a lock or an allocation.
#pragma once

#include <cstdint>
#include <memory>

#include "kestrune_pulse/session.h"
#include "live/frame_ring.h"
#include "live/live_pushed_endpoint.h"
#include "live/live_tap_feed.h"

namespace kestrune::platform {

class LiveTapEndpoint final : public LivePushedEndpoint {
 public:
  // `format`: the tap's; its cycles are the device's.
  LiveTapEndpoint(std::shared_ptr<live::Session> session, std::shared_ptr<LiveTapFeed> feed,
                  live::StreamParams format);
  ~LiveTapEndpoint() override;

  void FillInput(float* interleaved, uint32_t frames, uint32_t channels, double rate) override;
  void TakeOutput(const float*, uint32_t, uint32_t, double) override {}
  bool CycleHostTimes(uint64_t* input_ns, uint64_t* output_ns) override;
  void Started() override;
  void Stopped() override;

 private:
  const std::shared_ptr<live::Session> session_;  // outlives the mixer
  const std::shared_ptr<LiveTapFeed> feed_;
  const live::StreamParams format_;
  // Each mixed cycle stamped with when its first frame played; the mixer goes before it.
  std::unique_ptr<live::FrameRing> mixed_;
  // Made and destroyed on the threads that start and stop the device.
  std::shared_ptr<live::TapMixer> mixer_;
  uint64_t cycle_input_ns_ = 0;  // audio thread only
};

}  // namespace kestrune::platform
