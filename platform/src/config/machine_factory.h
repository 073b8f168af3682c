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

// A machine as the factory makes it: what the platform calls, told of the world by the watcher.
class WorldMachine : public Machine, public WorldSubscriber {};

// The machine of every world without "soundServer".
inline constexpr const char* kSimulatedMachine = "simulated";
// The machine of a world with "soundServer": bound to a real sound server (live/live_machine.h).
inline constexpr const char* kLiveMachine = "live";

bool IsKnownMachine(std::string_view kind);

// The one-line problem of a world asking for a machine that cannot be made.
std::string MachineProblem(std::string_view kind);

// Makes the machine `kind`, or returns the one-line problem when there is no such machine.
std::variant<std::unique_ptr<WorldMachine>, std::string> MakeMachine(std::string_view kind,
                                                                     const FaultSwitches& faults);

}  // namespace kestrune::platform
