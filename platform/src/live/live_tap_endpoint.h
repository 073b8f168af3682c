// The IO endpoint of an aggregate device around a tap on the live machine: its input is the tap's
// mix (a TapMixer of the tap's feed, opened when the device starts), one cycle pushed per mixed
// cycle. The IOProcs run on the device's audio thread, never on the mixer's IO thread nor on
// libpulse's, and with no libpulse lock held.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "io/io_endpoint.h"
#include "io/io_pacer.h"
#include "io/stall_switch.h"
#include "kestrune_pulse/session.h"
#include "live/live_tap_feed.h"

namespace kestrune::platform {

class LiveTapEndpoint final : public IoEndpoint {
 public:
  // `format`: the tap's; its cycles are the device's.
  LiveTapEndpoint(std::shared_ptr<live::Session> session, std::shared_ptr<LiveTapFeed> feed,
                  live::StreamParams format);
  ~LiveTapEndpoint() override;

  // The pacer factory of the device this endpoint serves: each run's pacer is pushed by it.
  IoPacerFactory Pacers();

  void FillInput(float* interleaved, uint32_t frames, uint32_t channels, double rate) override;
  void TakeOutput(const float*, uint32_t, uint32_t, double) override {}
  bool CycleHostTimes(uint64_t* input_ns, uint64_t* output_ns) override;
  // The world's "ioStall" switch: the mix goes on, the cycles pass without IOProc calls.
  bool Stalled() override { return stall_.On(); }
  void Started() override;
  void Stopped() override;

  // What the mixer's IO thread and the device's audio thread share; a leaf lock, held only to
  // move samples.
  struct Shared {
    std::mutex mutex;
    std::shared_ptr<PushedPacer> pacer;
    std::deque<float> mixed;         // interleaved, oldest first
    std::deque<uint64_t> played_ns;  // when each waiting cycle's first frame played
  };

 private:
  const std::shared_ptr<live::Session> session_;  // outlives the mixer
  const std::shared_ptr<LiveTapFeed> feed_;
  const live::StreamParams format_;
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  // Made and destroyed on the threads that start and stop the device.
  std::shared_ptr<live::TapMixer> mixer_;
  uint64_t cycle_input_ns_ = 0;  // audio thread only
  StallSwitch stall_;            // audio thread only
};

}  // namespace kestrune::platform
