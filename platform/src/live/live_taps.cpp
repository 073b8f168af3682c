// Process taps and aggregate devices on the live machine. The records and every property answer
// are the object model's; what is the live machine's own is each tap's feed on the server (the
// streams a muting tap holds, the plan its mixers follow) and the IO of an aggregate device
// around a tap (live_io.cpp).
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "common/line_text.h"
#include "config/world.h"
#include "live/live_machine.h"
#include "live/live_tap_feed.h"
#include "live/live_tap_plan.h"
#include "live/session.h"
#include "objects/listeners.h"

namespace kestrune::platform {
namespace {

void FireSystem(AudioObjectPropertySelector selector) {
  TheListeners().Fire(kAudioObjectSystemObject,
                      {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
}

// A holding sink's name, unique on the server among this process's taps.
std::string HoldingSinkName() {
  static std::atomic<unsigned> made{0};
  return "kestrune_tap_" + std::to_string(getpid()) + "_" + std::to_string(made.fetch_add(1));
}

}  // namespace

OSStatus LiveMachine::CreateProcessTap(CATapDescription* description, AudioObjectID* out_tap) {
  TapDescriptionObject* object = TapDescriptionObject::FromNative(description);
  if (object == nullptr || out_tap == nullptr) return kAudioHardwareIllegalOperationError;
  const TapDescriptionSnapshot given = Snapshot(*object);
  std::shared_ptr<live::Session> session;
  std::optional<StreamFormat> format;
  {
    LockGuard lock(mutex_);
    if (!world_ || !session_) return kAudioHardwareNotRunningError;
    if (auto fault = faults_.Check("tapCreate")) return *fault;
    session = session_;
    TapRecord target;  // only its device, to find the format a holding sink takes
    if (given.has_device_uid) target.device_uid = given.device_uid;
    if (const DeviceFacts* device = TappedDevice(target, *model_.FactsLocked()))
      format = device->output;
  }
  // A muting tap's sink is made before the tap exists, outside the lock (it waits for the server).
  std::unique_ptr<live::HoldingSink> holding;
  if (given.mute != 0 && format) {
    std::string error;
    holding = live::HoldingSink::Open(
        *session, HoldingSinkName(),
        live::StreamFormat{static_cast<uint32_t>(format->rate), format->channels}, error);
    if (!holding) {
      std::fprintf(stderr, "kestrune-platform: %s\n", EscapeForLine(error).c_str());
      return kAudioHardwareUnspecifiedError;
    }
  }
  auto feed = std::make_shared<LiveTapFeed>(std::move(holding));
  AudioObjectID id = 0;
  {
    LockGuard lock(mutex_);
    if (session_ != session) return kAudioHardwareNotRunningError;  // the feed closes itself
    id = model_.AddTapLocked(TapRecordOf(object));
    tap_feeds_[id] = feed;
  }
  *out_tap = id;
  FollowTaps();  // a muting tap holds its streams from now on
  FireSystem(kAudioHardwarePropertyTapList);
  return kAudioHardwareNoError;
}

OSStatus LiveMachine::DestroyProcessTap(AudioObjectID tap) {
  std::shared_ptr<LiveTapFeed> feed;
  {
    LockGuard lock(mutex_);
    if (!model_.taps().contains(tap)) return kAudioHardwareBadObjectError;
    if (world_)
      if (auto fault = faults_.Check("tapDestroy")) return *fault;
    model_.RemoveTapLocked(tap);
    if (auto found = tap_feeds_.find(tap); found != tap_feeds_.end()) {
      feed = std::move(found->second);
      tap_feeds_.erase(found);
    }
  }
  if (feed) {
    // The held streams play on their own sinks again before this returns.
    LockGuard follow(follow_mutex_);
    feed->Close();
  }
  TheListeners().RemoveObject(tap);
  FireSystem(kAudioHardwarePropertyTapList);
  return kAudioHardwareNoError;
}

void LiveMachine::PropertySet(AudioObjectID object) {
  bool is_tap = false;
  {
    LockGuard lock(mutex_);
    is_tap = model_.taps().contains(object);
  }
  if (is_tap) FollowTaps();  // a new description: another process list, say
}

void LiveMachine::FollowTaps() {
  LockGuard follow(follow_mutex_);
  std::vector<std::pair<std::shared_ptr<LiveTapFeed>, LiveTapWants>> wants;
  {
    LockGuard lock(mutex_);
    if (!world_ || !session_ || tap_feeds_.empty()) return;
    const live::Snapshot snapshot = session_->CurrentSnapshot();
    for (const auto& [id, tap] : model_.taps()) {
      auto feed = tap_feeds_.find(id);
      if (feed == tap_feeds_.end()) continue;
      wants.emplace_back(feed->second,
                         TapWantsOf(tap, snapshot, model_.table(), feed->second->holding()));
    }
  }
  for (auto& [feed, want] : wants) feed->Apply(want.plan, want.hold);
}

}  // namespace kestrune::platform
