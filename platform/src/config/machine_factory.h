// The machines a world file can ask for, and the making of one.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "config/world_watcher.h"
#include "faults/fault_switches.h"
#include "machine/machine.h"

namespace kestrune::platform {

// A machine as the factory makes it: what the platform calls, and what the watcher tells of the
// world (the part describing that machine kind, handed to it).
struct MadeMachine {
  std::unique_ptr<Machine> machine;
  std::unique_ptr<WorldSubscriber> subscriber;  // refers to `machine`
};

bool IsKnownMachine(std::string_view kind);

// The one-line problem of a world asking for a machine that cannot be made.
std::string MachineProblem(std::string_view kind);

// Makes the machine `kind`, or returns the one-line problem when there is no such machine.
std::variant<MadeMachine, std::string> MakeMachine(std::string_view kind,
                                                   const FaultSwitches& faults);

}  // namespace kestrune::platform
