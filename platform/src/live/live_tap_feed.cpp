#include "live/live_tap_feed.h"

#include <algorithm>

namespace kestrune::platform {

LiveTapFeed::LiveTapFeed(std::unique_ptr<live::HoldingSink> holding)
    : holding_(std::move(holding)) {}

LiveTapFeed::~LiveTapFeed() {
  Close();
}

void LiveTapFeed::Apply(const live::TapPlan& plan, const std::vector<live::TappedStream>& hold) {
  LockGuard lock(mutex_);
  if (closed_) return;
  // Held first: a stream moved to the holding sink loses its monitor stream, which the mixers
  // then open again on the holding sink.
  if (holding_) holding_->Hold(hold);
  plan_ = plan;
  std::erase_if(mixers_, [](const std::weak_ptr<live::TapMixer>& m) { return m.expired(); });
  for (const std::weak_ptr<live::TapMixer>& weak : mixers_)
    if (std::shared_ptr<live::TapMixer> mixer = weak.lock()) mixer->Follow(plan_);
}

std::shared_ptr<live::TapMixer> LiveTapFeed::OpenMixer(live::Session& session,
                                                       live::StreamParams format,
                                                       live::TapMixer::Cycles cycles,
                                                       live::StreamEnded ended) {
  LockGuard lock(mutex_);
  if (closed_) return nullptr;
  std::shared_ptr<live::TapMixer> mixer =
      live::TapMixer::Open(session, format, plan_, std::move(cycles), std::move(ended));
  mixers_.push_back(mixer);
  return mixer;
}

void LiveTapFeed::Close() {
  std::unique_ptr<live::HoldingSink> holding;
  {
    LockGuard lock(mutex_);
    closed_ = true;
    holding = std::move(holding_);
    mixers_.clear();
  }
  holding.reset();  // moves the held streams back, then unloads the sink
}

}  // namespace kestrune::platform
