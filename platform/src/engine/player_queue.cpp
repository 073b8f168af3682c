#include "engine/player_queue.h"

#include <algorithm>
#include <thread>

namespace kestrune::platform::engine {
namespace {

// Who plays the queue for one call. The audio thread leaves the work to whoever holds the turn
// (never waiting); another thread waits for it.
class Turn {
 public:
  Turn(std::atomic<bool>& busy, bool wait) : busy_(busy), mine_(Take(busy, wait)) {}
  ~Turn() {
    if (mine_) busy_.store(false);
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  bool mine() const { return mine_; }

 private:
  static bool Take(std::atomic<bool>& busy, bool wait) {
    while (busy.exchange(true)) {
      if (!wait) return false;
      std::this_thread::yield();
    }
    return true;
  }
  std::atomic<bool>& busy_;
  const bool mine_;
};

}  // namespace

PlayerQueue::PlayerQueue() {
  auto* start = new Command;  // passed already: the chain's first node
  tail_ = oldest_ = current_ = start;
  passed_.store(start);
}

PlayerQueue::~PlayerQueue() {
  for (Command* command = oldest_; command != nullptr;) {
    Command* next = command->next.load();
    delete command;
    command = next;
  }
}

void PlayerQueue::Link(std::unique_ptr<Command> command) {
  const bool stop = command->stop;
  LockGuard lock(link_mutex_);
  tail_->next.store(command.get());
  tail_ = command.release();
  // Counted once linked, so a player that sees the count finds the stop on the chain.
  if (stop) stops_.fetch_add(1);
  // The player reads no command before the one it passed last.
  for (const Command* passed = passed_.load(); oldest_ != passed;)
    delete std::exchange(oldest_, oldest_->next.load());
}

void PlayerQueue::Schedule(Entry entry) {
  auto command = std::make_unique<Command>();
  command->entry = std::move(entry);
  Link(std::move(command));
}

void PlayerQueue::Play() {
  playing_ = true;
}

void PlayerQueue::Stop() {
  playing_ = false;
  auto command = std::make_unique<Command>();
  command->stop = true;
  Link(std::move(command));
}

bool PlayerQueue::IsPlaying() const {
  return playing_.load();
}

void PlayerQueue::Pass(Command* command) {
  current_ = command;
  passed_.store(command);
}

void PlayerQueue::ApplyStops(Done& into) {
  const uint64_t stops = stops_.load();
  while (stops_applied_ < stops) {
    // Each Stop counted was linked before it was counted, so the walk finds it.
    Command* next = current_->next.load();
    if (next->stop)
      ++stops_applied_;
    else
      into.emplace_back(std::move(next->entry.handler), next->entry.type);
    Pass(next);
  }
}

void PlayerQueue::Render(float* mix, uint32_t count, Done& done) {
  Turn turn(busy_, false);
  if (!turn.mine()) return;
  ApplyStops(done);
  if (!playing_.load()) return;
  uint32_t at = 0;
  // A Stop linked but not yet counted ends the walk: what follows it waits for the next cycle.
  for (Command* next = current_->next.load(); at < count && next != nullptr && !next->stop;
       next = current_->next.load()) {
    Entry& entry = next->entry;
    const float* samples = entry.buffer->FloatChannelData()[0];
    const uint32_t length = entry.buffer->FrameLength();
    const uint32_t take = std::min(count - at, length - std::min(entry.offset, length));
    for (uint32_t i = 0; i < take; ++i) mix[at + i] += samples[entry.offset + i];
    at += take;
    entry.offset += take;
    if (entry.offset < length) break;
    done.emplace_back(std::move(entry.handler), entry.type);
    Pass(next);
  }
}

void PlayerQueue::TakeDropped(Done& into) {
  Turn turn(busy_, false);
  if (turn.mine()) ApplyStops(into);
}

void PlayerQueue::TakeDroppedWaiting(Done& into) {
  Turn turn(busy_, true);
  ApplyStops(into);
}

}  // namespace kestrune::platform::engine
