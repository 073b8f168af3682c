#include "config/platform_root.h"

#include <cstdlib>
#include <variant>

#include "objects/listeners.h"

namespace kestrune::platform {

PlatformRoot::PlatformRoot(std::string world_path) : watcher_(std::move(world_path), faults_) {}

void PlatformRoot::EnsureStarted() {
  if (started_.load(std::memory_order_acquire)) return;
  LockGuard lock(start_mutex_);  // recursive: the loading thread may come back here
  if (started_.load() || loading_thread_ == std::this_thread::get_id()) return;
  loading_thread_ = std::this_thread::get_id();
  // The chosen machine is always one the factory knows (ChosenMachine falls back to the
  // simulated machine, and the load reports a world asking for an unknown one).
  std::string kind = watcher_.ChosenMachine();
  auto made = MakeMachine(kind, faults_);
  machine_ = std::move(std::get<std::unique_ptr<WorldMachine>>(made));
  watcher_.Start(machine_.get(), kind);
  started_.store(true, std::memory_order_release);
}

PlatformRoot& ThePlatform() {
  // Never destroyed: its watcher and audio threads may run until the process exits.
  static PlatformRoot* root = [] {
    const char* path = std::getenv("KESTRUNE_PLATFORM_WORLD");
    return new PlatformRoot(path == nullptr ? std::string() : std::string(path));
  }();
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
