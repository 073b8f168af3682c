#include "live/live_pushed_endpoint.h"

namespace kestrune::platform {

IoPacerFactory LivePushedEndpoint::Pacers() {
  return [pacer = pacer_](const IoShape&) {
    // The run before has been told to stop; what was pushed for it is not this run's.
    pacer->Restart();
    return pacer;
  };
}

bool LivePushedEndpoint::Stalled() {
  return stall_.On();
}

}  // namespace kestrune::platform
