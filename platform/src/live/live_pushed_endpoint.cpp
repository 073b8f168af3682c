#include "live/live_pushed_endpoint.h"

#include "config/fault_switches.h"

namespace kestrune::platform {

IoPacerFactory LivePushedEndpoint::Pacers() {
  return [pacer = pacer_](const IoShape&) {
    // The run before has been told to stop; what was pushed for it is not this run's.
    pacer->Restart();
    return pacer;
  };
}

bool LivePushedEndpoint::Stalled() {
  const FaultSwitches& faults = TheFaultSwitches();
  if (const uint64_t version = faults.Version(); version != switches_version_) {
    switches_version_ = version;
    stalled_ = faults.Check("ioStall").has_value();
  }
  return stalled_;
}

}  // namespace kestrune::platform
