// Above the machines: the factory that makes the machine a world asks for, and the fault switch
// registry every machine and the engine ask.
#include "config/machine_factory.h"

#include <gtest/gtest.h>

#include "live/live_machine.h"
#include "simulated/simulated_machine.h"

namespace kestrune::platform {
namespace {

TEST(MachineFactory, MakesTheSimulatedMachineForTodaysWorlds) {
  FaultSwitches faults;
  EXPECT_STREQ(DefaultWorld().Machine(), kSimulatedMachine);
  // The result holds either a MadeMachine or a problem string, and std::get_if gives null for the
  // alternative it does not hold. The ASSERT therefore has to come before machine is dereferenced.
  auto made = MakeMachine(kSimulatedMachine, faults);
  auto* machine = std::get_if<MadeMachine>(&made);
  ASSERT_NE(machine, nullptr);
  EXPECT_NE(dynamic_cast<SimulatedMachine*>(machine->machine.get()), nullptr);
  EXPECT_NE(machine->subscriber, nullptr);
  EXPECT_TRUE(IsKnownMachine(kSimulatedMachine));
}

TEST(MachineFactory, RefusesAnUnknownMachineWithOneLine) {
  FaultSwitches faults;
  // The last kind carries a newline and a quote, which would split the message or end its quoted
  // part early if copied in raw.
  for (const char* kind : {"", "simulatd", "pulse\n\"x"}) {
    SCOPED_TRACE(kind);
    EXPECT_FALSE(IsKnownMachine(kind));
    auto made = MakeMachine(kind, faults);
    auto* problem = std::get_if<std::string>(&made);
    ASSERT_NE(problem, nullptr);
    EXPECT_EQ(problem->find('\n'), std::string::npos);
    EXPECT_EQ(problem->rfind("machine: unknown machine \"", 0), 0u) << *problem;
  }
  // The newline comes out as a backslash and an n, and the quote gains a backslash, so the message
  // stays on one line with its closing quote unambiguous.
  EXPECT_EQ(MachineProblem("pulse\n\"x"), "machine: unknown machine \"pulse\\n\\\"x\"");
}

TEST(MachineFactory, MakesTheLiveMachineForALiveWorld) {
  FaultSwitches faults;
  EXPECT_STREQ(std::get<World>(ParseWorld(R"({"soundServer": {"pulse": ""}})", "")).Machine(),
               kLiveMachine);
  EXPECT_TRUE(IsKnownMachine(kLiveMachine));
  auto made = MakeMachine(kLiveMachine, faults);
  auto* machine = std::get_if<MadeMachine>(&made);
  ASSERT_NE(machine, nullptr);
  ASSERT_NE(dynamic_cast<LiveMachine*>(machine->machine.get()), nullptr);
  // Before a world reaches a server it answers as not running.
  AudioObjectID device = 0;
  // Goes in as the room available in device, so it has to be set before the call.
  UInt32 size = sizeof(device);
  EXPECT_EQ(machine->machine->GetPropertyData(
                kAudioObjectSystemObject,
                {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                 kAudioObjectPropertyElementMain},
                0, nullptr, &size, &device),
            kAudioHardwareNotRunningError);
}

TEST(FaultSwitches, AnswerNotRunningWithoutAWorldAndTheWorldsSwitchesWithOne) {
  FaultSwitches faults;
  EXPECT_EQ(faults.Check("tapCreate"), kAudioHardwareNotRunningError);
  // Replace swaps the whole table. A name missing from a table gives an empty optional, meaning no
  // fault, while having no table gives kAudioHardwareNotRunningError, as the checks before and
  // after this one show.
  faults.Replace(std::make_shared<const FaultSwitches::Table>(
      FaultSwitches::Table{{"tapCreate", kAudioHardwareIllegalOperationError}}));
  EXPECT_EQ(faults.Check("tapCreate"), kAudioHardwareIllegalOperationError);
  EXPECT_FALSE(faults.Check("engineStart").has_value());
  faults.Replace(nullptr);
  EXPECT_EQ(faults.Check("engineStart"), kAudioHardwareNotRunningError);
}

}  // namespace
}  // namespace kestrune::platform
