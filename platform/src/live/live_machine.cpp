// The live machine's world and objects: the server's facts become the object model's, and each
// change the server reports fires the listeners it concerns, as the simulated machine's do.
#include "live/live_machine.h"

#include <chrono>
#include <cstdio>

#include "common/line_text.h"
#include "config/world.h"
#include "live/live_tap_feed.h"
#include "live/machine_facts_from_server.h"
#include "live/server_program.h"
#include "live/session.h"

namespace kestrune::platform {
namespace {

// How long reaching the server and reading its first facts may take.
constexpr auto kConnectTimeout = std::chrono::seconds(3);

void ReportProblem(const std::string& problem) {
  std::fprintf(stderr, "kestrune-platform: soundServer: %s\n", EscapeForLine(problem).c_str());
}

}  // namespace

LiveMachine::LiveMachine(const FaultSwitches& faults) : ModelMachine(faults, [] {}) {}

LiveMachine::~LiveMachine() {
  Detached detached;
  {
    std::lock_guard lock(mutex_);
    detached = DetachLocked();
  }
  detached.End();
}

void LiveMachine::Detached::End() {
  for (auto& [id, device] : io) device->Shutdown();
  io.clear();
  for (auto& [id, feed] : feeds) feed->Close();  // the held streams go back while it is up
  feeds.clear();
  session.reset();  // after the streams: they go before their session
}

LiveMachine::Detached LiveMachine::DetachLocked() {
  Detached detached;
  detached.io.swap(io_devices_);
  detached.feeds.swap(tap_feeds_);
  detached.session = std::move(session_);
  return detached;
}

std::shared_ptr<live::Session> LiveMachine::Connect(const World& world) {
  const std::string& server = world.sound_server;
  live::Session::Callbacks callbacks;
  // The session is made before it is stored: its callbacks find it by address under the lock.
  auto made = std::make_shared<std::atomic<const live::Session*>>(nullptr);
  callbacks.changed = [this, made](unsigned) { ServerChanged(made->load()); };
  callbacks.gone = [this, made](const std::string& reason) { ServerGone(made->load(), reason); };
  std::string error;
  std::unique_ptr<live::Session> session =
      live::Session::Connect(server, kConnectTimeout, std::move(callbacks), error);
  // A server it cannot stand on is let go as one it cannot reach.
  if (session) {
    error = live::ServerUnusable(server, session->CurrentSnapshot(), world.sound_server_program);
    if (!error.empty()) session.reset();
  }
  if (!session) {
    bool report = false;
    {
      std::lock_guard lock(mutex_);
      report = problem_ != error;
      problem_ = error;
    }
    if (report) ReportProblem(error);
    return nullptr;
  }
  made->store(session.get());
  return std::shared_ptr<live::Session>(std::move(session));
}

void LiveMachine::ApplyWorld(std::shared_ptr<const World> world) {
  // A new server string, or a server that went away, is connected afresh; the old session and
  // the IO on it end first (outside the lock: its callbacks may be waiting for it).
  Detached old;
  bool reuse = false;
  {
    std::lock_guard lock(mutex_);
    reuse = session_ && !session_->Gone() && session_->Server() == world->sound_server;
    if (!reuse) old = DetachLocked();
  }
  old.End();
  std::shared_ptr<live::Session> session;
  if (!reuse) {
    session = Connect(*world);
    if (!session) {
      StopAnswering();
      return;
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (!reuse) session_ = std::move(session);
    problem_.clear();
    world_ = std::move(world);
    model_.SetPropertyFaultsLocked(world_->property_faults);
    TakeFactsLocked();
  }
  Republish();
  FollowTaps();
}

void LiveMachine::LoseWorld() {
  StopAnswering();
}

void LiveMachine::RecheckWorld() {
  // A session that went away is let go here, on the watcher's thread: never from its own
  // callbacks. The world file's next change connects afresh. Its report may not have come yet
  // (its dispatcher delivers no report once the session is let go): the machine stops
  // answering here too.
  Detached gone;
  std::string reason;
  {
    std::lock_guard lock(mutex_);
    if (session_ && session_->Gone()) {
      reason = session_->GoneReason();
      gone = DetachLocked();
    }
  }
  gone.End();
  if (!reason.empty()) Lost(reason);
}

void LiveMachine::StopAnswering() {
  bool was_running = false;
  PublishedChanges changes;
  {
    std::lock_guard lock(mutex_);
    was_running = world_ != nullptr;
    world_.reset();
    model_.SetFactsLocked(nullptr);
    changes = UnpublishLocked();
  }
  if (was_running) changes.Fire();
}

void LiveMachine::TakeFactsLocked() {
  auto facts =
      std::make_shared<MachineFacts>(live::MachineFactsFromServer(session_->CurrentSnapshot()));
  facts->device_list_length = world_->device_list_length;
  facts->process_list_length = world_->process_list_length;
  model_.SetFactsLocked(std::move(facts));
}

void LiveMachine::ServerChanged(const live::Session* from) {
  {
    std::lock_guard lock(mutex_);
    if (from == nullptr || !world_ || session_.get() != from) return;
    TakeFactsLocked();
  }
  Republish();
  FollowTaps();  // playback streams that came, went or moved
}

void LiveMachine::ServerGone(const live::Session* from, const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    if (from == nullptr || session_.get() != from) return;
  }
  Lost(reason);
}

void LiveMachine::Lost(const std::string& reason) {
  bool report = false;
  {
    std::lock_guard lock(mutex_);
    report = problem_ != reason;
    problem_ = reason;
  }
  if (report) ReportProblem(reason);
  StopAnswering();
}

void LiveMachine::Republish() {
  PublishedChanges changes;
  {
    std::lock_guard lock(mutex_);
    if (!world_) return;
    changes = RepublishLocked();
  }
  changes.Fire();
}

std::optional<std::vector<ApplicationSpec>> LiveMachine::RunningApplications() {
  live::Snapshot snapshot;
  {
    std::lock_guard lock(mutex_);
    if (!world_ || !session_) return std::vector<ApplicationSpec>{};
    snapshot = session_->CurrentSnapshot();
  }
  std::vector<ApplicationSpec> list;
  for (const live::ServerApplication& app : live::ApplicationsFromServer(snapshot))
    list.push_back({app.pid, app.name, ActivationPolicy::kRegular, app.bundle_id});
  return list;
}

}  // namespace kestrune::platform
