// What sits above every machine, made once per process: the fault switches, the world file's
// watcher and the machine the world asks for.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "config/machine_factory.h"
#include "config/world_watcher.h"
#include "faults/fault_switches.h"
#include "kestrune_common/annotated_mutex.h"

namespace kestrune::platform {

class PlatformRoot {
 public:
  explicit PlatformRoot(std::string world_path);

  // Makes the machine, loads the world and starts the watcher, once. A call made on the loading
  // thread while the first load runs (the plug-in handler calling the platform) returns at once;
  // the machine then answers as not running.
  void EnsureStarted();

  Machine& machine() { return *machine_.machine; }
  WorldWatcher& world() { return watcher_; }
  const FaultSwitches& faults() const { return faults_; }

 private:
  FaultSwitches faults_;
  WorldWatcher watcher_;
  // Set under start_mutex_, then read without it once started_ is seen true.
  MadeMachine machine_;

  RecursiveMutex start_mutex_;
  std::atomic<bool> started_{false};
  std::thread::id loading_thread_ GUARDED_BY(start_mutex_);
};

// The platform of this process, started on first use from the world file named by the
// environment variable KESTRUNE_PLATFORM_WORLD (or the built-in world).
PlatformRoot& ThePlatform();

}  // namespace kestrune::platform
