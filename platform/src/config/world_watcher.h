// The world file, above every machine: read at the first platform call, watched every 20 ms,
// parsed and judged malformed here. It holds the settings every machine honours (running
// applications, microphone permission, OS version, run-loop hold), fills the fault switches, and
// hands each world it applies (or loses) to the machine.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/file_status.h"
#include "config/world.h"
#include "faults/fault_switches.h"
#include "kestrune_common/annotated_mutex.h"

namespace kestrune::platform {

// What a machine is told of the world file (the factory binds each machine kind to the part of the
// world that describes it). Called with no lock of the watcher's held but its reload lock (one
// load at a time), so a machine may fire listeners from inside.
class WorldSubscriber {
 public:
  virtual ~WorldSubscriber() = default;
  // Reads the files the machine's part of a world names (before it is applied, on the
  // watcher's thread, so no audio thread opens them): "" or the problem, as one line.
  virtual std::string LoadFiles(World& world) = 0;
  // After each load, with no lock of the watcher's held, its reload lock included: a machine
  // whose apply waits for something (connecting to a sound server) does the waiting here, so
  // that another load never waits for it. Not after a load nested in another (a plug-in
  // handler's): the outer one settles.
  virtual void Settle() {}
  // A world was loaded or changed.
  virtual void ApplyWorld(std::shared_ptr<const World> world) = 0;
  // The file turned malformed: nothing of the world may be answered any more.
  virtual void LoseWorld() = 0;
  // A pass of the watcher found the file as it was (processes may have exited since).
  virtual void RecheckWorld() = 0;
  // The running applications where the machine knows them itself (a sound server's clients);
  // none: the world file's list. Called with no lock of the watcher's held.
  virtual std::optional<std::vector<ApplicationSpec>> RunningApplications() { return std::nullopt; }
};

class WorldWatcher {
 public:
  WorldWatcher(std::string path, FaultSwitches& faults);
  ~WorldWatcher();

  // Makes the subscriber of the machine `kind`; it serves for the rest of the process.
  using MakeSubscriber = std::function<WorldSubscriber*(std::string_view kind)>;

  // Reads the first world, has `make` make the machine it asks for (the simulated machine when
  // the file cannot be read or parsed: the load reports it), loads the world into it and starts
  // watching, once. The file is parsed once for all of this. Later worlds asking for another
  // machine are malformed.
  void Start(MakeSubscriber make);

  // Switches to the file at `path` ("" = built-in world) and loads it at once.
  void UseWorldFile(const std::string& path);
  // One pass of the watcher: reload a changed file, let the machine notice exited processes.
  void CheckNow();

  // The settings every machine honours. Empty/unavailable while the world file is malformed.
  std::vector<ApplicationSpec> RunningApplications();
  std::optional<OsVersion> OperatingSystemVersion();
  MicrophonePermission Microphone();
  UInt32 RunLoopHoldMs();

 private:
  void Watch();
  // Parses the text read from `path`. Returns the world or the one-line problem.
  static std::variant<World, std::string> Parse(const std::string& path, const std::string& text);
  // Whether the machine made serves `world`, has read the files it names, and its plug-in part
  // is taken: "" or the problem.
  std::string Accept(World& world, const std::string& path) REQUIRES(reload_mutex_);
  // Loads under the reload lock, then lets the machine settle outside it.
  void Reload(bool force) EXCLUDES(mutex_);
  // Whether the load happened (false: nested in another).
  bool ReloadLocked(bool force) REQUIRES(reload_mutex_) EXCLUDES(mutex_);
  void Apply(std::shared_ptr<const World> world) REQUIRES(reload_mutex_) EXCLUDES(mutex_);
  void ReportError(const std::string& path, const std::string& error);

  FaultSwitches& faults_;
  MakeSubscriber make_;                    // set by Start; used once
  WorldSubscriber* subscriber_ = nullptr;  // the machine made for the first world
  std::string machine_;                    // its kind

  Mutex mutex_;  // a leaf
  std::string path_ GUARDED_BY(mutex_);
  std::shared_ptr<const World> world_ GUARDED_BY(mutex_);  // null while the file is malformed

  RecursiveMutex reload_mutex_ ACQUIRED_BEFORE(mutex_);  // one load/apply at a time
  bool reloading_ GUARDED_BY(reload_mutex_) = false;
  std::string world_error_ GUARDED_BY(reload_mutex_);
  std::string last_text_ GUARDED_BY(reload_mutex_);  // the file's text when it was last read
  // Skips reading a file that has not changed.
  FileStatus world_file_status_ GUARDED_BY(reload_mutex_);
  bool loaded_once_ GUARDED_BY(reload_mutex_) = false;
  int failed_reads_ GUARDED_BY(reload_mutex_) = 0;

  std::thread watcher_;
  std::atomic<bool> stop_watcher_{false};
};

}  // namespace kestrune::platform
