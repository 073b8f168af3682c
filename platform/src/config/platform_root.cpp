#include "config/platform_root.h"

#include <variant>

#include "config/named_world.h"
#include "objects/listeners.h"

namespace kestrune::platform {

PlatformRoot::PlatformRoot(std::string world_path) : watcher_(std::move(world_path), faults_) {}

void PlatformRoot::EnsureStarted() {
  if (started_.load(std::memory_order_acquire)) return;
  LockGuard lock(start_mutex_);  // recursive: the loading thread may come back here
  if (started_.load() || loading_thread_ == std::this_thread::get_id()) return;
  loading_thread_ = std::this_thread::get_id();
  // The first world read names the machine; the factory knows it (a world the parser accepts
  // asks for a known machine, and an unreadable one gets the simulated machine).
  watcher_.Start([this](std::string_view kind) {
    machine_ = std::move(std::get<MadeMachine>(MakeMachine(kind, faults_)));
    return machine_.subscriber.get();
  });
  started_.store(true, std::memory_order_release);
}

std::optional<OSStatus> CallFault(std::string_view name) {
  return ThePlatform().faults().Check(name);
}

const FaultSwitches& TheFaultSwitches() {
  return ThePlatform().faults();
}

PlatformRoot& ThePlatform() {
  // Never destroyed: its watcher and audio threads may run until the process exits.
  static PlatformRoot* root = new PlatformRoot(NamedWorldPath());
  root->EnsureStarted();
  return *root;
}

Machine& TheMachine() {
  return ThePlatform().machine();
}

namespace testing {
void UseWorldFile(const std::string& path) {
  ThePlatform().world().UseWorldFile(path);
}
void CheckWorldNow() {
  ThePlatform().world().CheckNow();
}
void FlushNotifications() {
  TheListeners().Flush();
}
}  // namespace testing

}  // namespace kestrune::platform
