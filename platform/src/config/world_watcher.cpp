/*
 * Keeps the platform's current world in step with a file, and withdraws it when the file stays
 * malformed. Start loads once on the caller's thread, then leaves a thread polling; forced and
 * polled loads alike go through Reload, which reads, parses, has the machine and the plug-in
 * handler accept the result, publishes it and then tells the machine. One lock admits a single
 * load at a time; an inner one covers just the path and the world pointer, so reading a setting
 * does not wait for a parse.
 */
#include "config/world_watcher.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/line_text.h"
#include "common/private_files.h"
#include "objects/hosted_objects.h"

namespace kestrune::platform {
namespace {

constexpr auto kWatchPeriod = std::chrono::milliseconds(20);
// A file that fails to parse this many passes in a row is malformed (and not merely caught
// half-written by a writer that does not replace it atomically).
constexpr int kFailedReadsBeforeBroken = 3;

bool ReadFile(const std::string& path, std::string& text, std::string& problem) {
  if (!ReadPrivateFile(path, text)) {
    problem = std::string("cannot read the file (") + std::strerror(errno) + ")";
    return false;
  }
  return true;
}

}  // namespace

WorldWatcher::WorldWatcher(std::string path, FaultSwitches& faults)
    : faults_(faults), path_(std::move(path)) {}

// Can take a full watch period plus a running reload, since the thread tests the flag only between
// passes. The thread is not joinable if Start never ran.
WorldWatcher::~WorldWatcher() {
  stop_watcher_ = true;
  if (watcher_.joinable()) watcher_.join();
}

// The first load ends before the thread exists, so the thread finds subscriber_ already set and
// can use it without a lock.
void WorldWatcher::Start(MakeSubscriber make) {
  make_ = std::move(make);
  Reload(true);
  watcher_ = std::thread(&WorldWatcher::Watch, this);
}

void WorldWatcher::Watch() {
  while (!stop_watcher_.load()) {
    std::this_thread::sleep_for(kWatchPeriod);
    CheckNow();
  }
}

void WorldWatcher::CheckNow() {
  Reload(false);
}

// Taking the reload lock lets a load of the old path on another thread finish first. It is
// released before Reload, or Settle would run with it still held.
void WorldWatcher::UseWorldFile(const std::string& path) {
  {
    LockGuard reload(reload_mutex_);
    LockGuard lock(mutex_);
    path_ = path;
  }
  Reload(true);
}

std::variant<World, std::string> WorldWatcher::Parse(const std::string& path,
                                                     const std::string& text) {
  if (path.empty()) return DefaultWorld();
  return ParseWorld(text, path);
}

// The order matters: files are loaded only for a world of the right machine, and the plug-in
// handler sees only a world whose files loaded. Nothing is published yet, so a refusal by itself
// leaves the current world in place.
std::string WorldWatcher::Accept(World& world, const std::string& path) {
  if (world.Machine() != machine_)
    return std::string("the world asks for the ") + world.Machine() +
           " machine; this program runs the " + machine_ + " machine";
  if (std::string problem = subscriber_->LoadFiles(world); !problem.empty()) return problem;
  PluginWorldHandler handler = CurrentPluginWorldHandler();
  if (!handler && world.has_plugins)
    return std::string("plugins: no plug-in host is built in to handle this key");
  // Without the key the handler still gets an empty array, so it also learns that plug-ins were
  // removed.
  if (handler) {
    std::string problem = handler(*world.plugins, path);
    if (!problem.empty()) return "plugins: " + problem;
  }
  return "";
}

void WorldWatcher::Apply(std::shared_ptr<const World> world) {
  // The settings and switches first: a machine's apply may be watched (by its version) by
  // readers that then ask for them.
  std::shared_ptr<const FaultSwitches::Table> switches;
  if (world)
    switches = std::make_shared<const FaultSwitches::Table>(world->call_faults.begin(),
                                                            world->call_faults.end());
  {
    LockGuard lock(mutex_);
    world_ = world;
  }
  faults_.Replace(std::move(switches));
}

void WorldWatcher::Reload(bool force) {
  bool loaded = false;
  {
    LockGuard reload(reload_mutex_);
    loaded = ReloadLocked(force);
  }
  if (loaded) subscriber_->Settle();
}

bool WorldWatcher::ReloadLocked(bool force) {
  // The reload lock is recursive and lets the same thread in again, so this flag is what stops a
  // nested load.
  if (reloading_) return false;  // called back from the plug-in handler of this very reload
  reloading_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{reloading_};
  std::string path;
  {
    LockGuard lock(mutex_);
    path = path_;
  }
  // A failed read turns this shortcut off, so a broken file is read again on each pass and its
  // failures keep counting.
  if (!force && loaded_once_ && failed_reads_ == 0 && !path.empty() &&
      world_file_status_.Unchanged(path)) {
    subscriber_->RecheckWorld();  // processes may have exited
    return true;
  }
  std::string text;
  std::string problem;
  if (!path.empty()) world_file_status_.BeforeRead(path);
  bool readable = path.empty() || ReadFile(path, text, problem);
  // Catches a file rewritten with the same text, and the built-in world, whose text is empty on
  // every pass.
  if (!force && readable && loaded_once_ && text == last_text_ && failed_reads_ == 0) {
    subscriber_->RecheckWorld();  // the file is unchanged; processes may have exited
    return true;
  }
  std::optional<World> parsed;
  if (readable) {
    auto result = Parse(path, text);
    if (auto* failure = std::get_if<std::string>(&result))
      problem = *failure;
    else
      parsed = std::move(std::get<World>(result));
  }
  if (subscriber_ == nullptr) {
    // The first load makes the machine, before the plug-in handler may call the platform.
    machine_ = parsed ? parsed->Machine() : kSimulatedMachine;
    subscriber_ = make_(machine_);
  }
  std::shared_ptr<const World> world;
  if (parsed) {
    problem = Accept(*parsed, path);
    if (problem.empty()) world = std::make_shared<const World>(std::move(*parsed));
  }
  if (world) {
    world_error_.clear();
    Apply(world);
    last_text_ = text;
    loaded_once_ = true;
    failed_reads_ = 0;
    subscriber_->ApplyWorld(world);
    return true;
  }
  ++failed_reads_;
  // With a good world loaded, failing passes 1 and 2 keep it and pass 3 drops it, at least 40 ms
  // after the first. A forced or first load drops it at once. Further failing passes come here
  // again and repeat LoseWorld, but print only when the problem differs from the last one.
  if (force || !loaded_once_ || failed_reads_ >= kFailedReadsBeforeBroken) {
    bool report = world_error_ != problem;
    world_error_ = problem;
    Apply(nullptr);
    last_text_ = text;
    loaded_once_ = true;
    if (report) ReportError(path, problem);
    subscriber_->LoseWorld();
  }
  return true;
}

void WorldWatcher::ReportError(const std::string& path, const std::string& error) {
  std::string shown = path.empty() ? "(built-in world)" : path;
  std::fprintf(stderr, "kestrune-platform: world file %s: %s\n", EscapeForLine(shown).c_str(),
               EscapeForLine(error).c_str());
}

// Copying the pointer keeps the list alive through a reload and lets the machine be asked without
// mutex_. An empty list from the machine is still an answer; only nullopt falls back to the file's
// list.
std::vector<ApplicationSpec> WorldWatcher::RunningApplications() {
  std::shared_ptr<const World> world;
  {
    LockGuard lock(mutex_);
    world = world_;
  }
  if (!world) return {};
  if (subscriber_ != nullptr)
    if (auto own = subscriber_->RunningApplications()) return *std::move(own);
  return world->applications;
}

std::optional<OsVersion> WorldWatcher::OperatingSystemVersion() {
  LockGuard lock(mutex_);
  return world_ ? world_->os_version : std::nullopt;
}

// Without a world the answer is kNotDetermined, not the kAuthorized a World starts with.
MicrophonePermission WorldWatcher::Microphone() {
  LockGuard lock(mutex_);
  return world_ ? world_->microphone : MicrophonePermission::kNotDetermined;
}

UInt32 WorldWatcher::RunLoopHoldMs() {
  LockGuard lock(mutex_);
  return world_ ? world_->run_loop_hold_ms : 0;
}

}  // namespace kestrune::platform
