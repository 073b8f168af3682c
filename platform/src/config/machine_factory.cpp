/*
 * Maps a machine's name to a new machine object, or to a message when the name is unknown.
 */
#include "config/machine_factory.h"

#include "common/line_text.h"
#include "live/live_machine.h"
#include "simulated/simulated_machine.h"

namespace kestrune::platform {

bool IsKnownMachine(std::string_view kind) {
  return kind == kSimulatedMachine || kind == kLiveMachine;
}

std::string MachineProblem(std::string_view kind) {
  return "machine: unknown machine \"" + EscapeForLine(std::string(kind), true) + "\"";
}

// The caller must check which alternative it got. A new kind has to be added here and in
// IsKnownMachine alike.
std::variant<std::unique_ptr<WorldMachine>, std::string> MakeMachine(std::string_view kind,
                                                                     const FaultSwitches& faults) {
  if (kind == kSimulatedMachine) return std::make_unique<SimulatedMachine>(faults);
  if (kind == kLiveMachine) return std::make_unique<LiveMachine>(faults);
  return MachineProblem(kind);
}

}  // namespace kestrune::platform
