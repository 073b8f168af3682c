// What both live IO endpoints share: the cycles their streams push (one pacer for the endpoint's
// life, restarted for each run of the device, so a stream's callback never has to find the
// current run's pacer) and the world's "ioStall" switch.
#pragma once

#include <cstdint>
#include <memory>

#include "io/io_endpoint.h"
#include "io/io_pacer.h"
#include "io/stall_switch.h"

namespace kestrune::platform {

class LivePushedEndpoint : public IoEndpoint {
 public:
  // The pacer factory of the device this endpoint serves.
  IoPacerFactory Pacers();
  // The world's "ioStall" switch: the streams go on, the cycles pass without IOProc calls.
  bool Stalled() override;

 protected:
  // What the streams' callbacks push; it outlives them.
  PushedPacer& pacer() const { return *pacer_; }

 private:
  const std::shared_ptr<PushedPacer> pacer_ = std::make_shared<PushedPacer>();
  StallSwitch stall_;  // audio thread only
};

}  // namespace kestrune::platform
