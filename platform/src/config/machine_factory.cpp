#include "config/machine_factory.h"

#include "common/line_text.h"
#include "live/live_machine.h"
#include "simulated/simulated_machine.h"

namespace kestrune::platform {
namespace {

// Tells a machine of kind `M` the part of each world that describes it. The watcher hands it
// only worlds asking for that kind, so the description is always there.
template <class M, class Description>
class Subscriber final : public WorldSubscriber {
 public:
  explicit Subscriber(M& machine) : machine_(machine) {}
  std::string LoadFiles(World& world) override {
    return LoadWorldFiles(std::get<Description>(world.machine));
  }
  void ApplyWorld(std::shared_ptr<const World> world) override {
    const Description& description = std::get<Description>(world->machine);
    // Shares the world's ownership, so the description lives as long as the machine keeps it.
    machine_.ApplyWorld(std::shared_ptr<const Description>(std::move(world), &description));
  }
  void LoseWorld() override { machine_.LoseWorld(); }
  void RecheckWorld() override { machine_.RecheckWorld(); }
  void Settle() override {
    if constexpr (requires { machine_.Settle(); }) machine_.Settle();
  }
  std::optional<std::vector<ApplicationSpec>> RunningApplications() override {
    if constexpr (requires { machine_.RunningApplications(); })
      return machine_.RunningApplications();
    else
      return std::nullopt;
  }

 private:
  M& machine_;
};

template <class M, class Description>
MadeMachine Make(const FaultSwitches& faults) {
  auto machine = std::make_unique<M>(faults);
  auto subscriber = std::make_unique<Subscriber<M, Description>>(*machine);
  return MadeMachine{std::move(machine), std::move(subscriber)};
}

}  // namespace

bool IsKnownMachine(std::string_view kind) {
  return kind == kSimulatedMachine || kind == kLiveMachine;
}

std::string MachineProblem(std::string_view kind) {
  return "machine: unknown machine \"" + EscapeForLine(std::string(kind), true) + "\"";
}

std::variant<MadeMachine, std::string> MakeMachine(std::string_view kind,
                                                   const FaultSwitches& faults) {
  if (kind == kSimulatedMachine) return Make<SimulatedMachine, SimulatedWorld>(faults);
  if (kind == kLiveMachine) return Make<LiveMachine, LiveWorld>(faults);
  return MachineProblem(kind);
}

}  // namespace kestrune::platform
