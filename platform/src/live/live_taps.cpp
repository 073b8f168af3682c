// Process taps and aggregate devices on the live machine. The records and every property answer
// are the object model's; what is the live machine's own is each tap's feed on the server (the
// streams a muting tap holds, the plan its mixers follow) and the IO of an aggregate device
// around a tap (live_io.cpp).
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "common/line_text.h"
#include "kestrune_pulse/session.h"
#include "live/live_machine.h"
#include "live/live_tap_feed.h"
#include "live/live_tap_plan.h"

namespace kestrune::platform {
namespace {

// A holding sink's name, unique on the server among this process's taps.
std::string HoldingSinkName() {
  static std::atomic<unsigned> made{0};
  return "kestrune_tap_" + std::to_string(getpid()) + "_" + std::to_string(made.fetch_add(1));
}

// A tap's feed on the server: a muting tap's sink is made before the tap exists, outside the
// machine's lock (it waits for the server).
class LiveTapFeedMaking final : public ModelMachine::TapFeedMaking {
 public:
  LiveTapFeedMaking(LiveMachine& machine, std::shared_ptr<live::Session> session, bool mutes,
                    std::optional<StreamFormat> format)
      : machine_(machine), session_(std::move(session)), mutes_(mutes), format_(format) {}

  OSStatus Make() override {
    std::unique_ptr<live::HoldingSink> holding;
    if (mutes_ && format_) {
      std::string error;
      holding = live::HoldingSink::Open(
          *session_, HoldingSinkName(),
          live::StreamParams{static_cast<uint32_t>(format_->rate), format_->channels}, error);
      if (!holding) {
        std::fprintf(stderr, "kestrune-platform: %s\n", EscapeForLine(error).c_str());
        return kAudioHardwareUnspecifiedError;
      }
    }
    feed_ = std::make_shared<LiveTapFeed>(std::move(holding));
    return kAudioHardwareNoError;
  }

  // Called under the machine's lock (ModelMachine::CreateProcessTap), which the analysis cannot
  // name from here: the machine's lock is its own.
  OSStatus KeepLocked(AudioObjectID tap) NO_THREAD_SAFETY_ANALYSIS override {
    // A session let go meanwhile takes the tap with it (the feed closes itself).
    return machine_.KeepTapFeedLocked(tap, session_, std::move(feed_));
  }

 private:
  LiveMachine& machine_;
  const std::shared_ptr<live::Session> session_;
  const bool mutes_;
  const std::optional<StreamFormat> format_;
  std::shared_ptr<LiveTapFeed> feed_;
};

}  // namespace

std::unique_ptr<ModelMachine::TapFeedMaking> LiveMachine::TapFeedLocked(
    const TapDescriptionSnapshot& given, const DeviceFacts* tapped) {
  std::optional<StreamFormat> format;
  if (tapped != nullptr) format = tapped->output;
  return std::make_unique<LiveTapFeedMaking>(*this, session_, given.mute != 0, format);
}

OSStatus LiveMachine::KeepTapFeedLocked(AudioObjectID tap,
                                        const std::shared_ptr<live::Session>& session,
                                        std::shared_ptr<LiveTapFeed> feed) {
  if (session_ != session) return kAudioHardwareNotRunningError;
  tap_feeds_[tap] = std::move(feed);
  return kAudioHardwareNoError;
}

void LiveMachine::TapMade(AudioObjectID) {
  FollowTaps();  // a muting tap holds its streams from now on
}

std::function<void()> LiveMachine::DropTapFeedLocked(AudioObjectID tap) {
  auto found = tap_feeds_.find(tap);
  if (found == tap_feeds_.end()) return {};
  std::shared_ptr<LiveTapFeed> feed = std::move(found->second);
  tap_feeds_.erase(found);
  // The held streams play on their own sinks again before the destroy returns.
  return [this, feed] {
    LockGuard follow(follow_mutex_);
    feed->Close();
  };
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
