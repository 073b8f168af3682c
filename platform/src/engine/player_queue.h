// A player's queue of buffers, between the application threads that schedule and stop and the
// engine's audio thread that plays it, with no lock the audio thread could wait for.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "kestrune_common/annotated_mutex.h"
#include "kestrune_platform/audio_engine.h"

namespace kestrune::platform::engine {

// The application threads link commands (a buffer to play, or a stop) onto a chain, in order,
// under a lock of their own; whoever plays the queue (the audio thread, or an application thread
// while no engine runs) walks the chain without a lock and never allocates. The nodes it has
// passed (with the buffers they hold) are freed by the next command made. One thread at a time
// plays it: the audio thread leaves the work to one already at it, another thread waits for its
// turn.
class PlayerQueue {
 public:
  struct Entry {
    std::shared_ptr<PcmBuffer> buffer;
    uint32_t offset = 0;
    PlayerCompletionType type = PlayerCompletionType::kDataPlayedBack;
    PlayerCompletionHandler handler;
  };
  using Done = std::vector<std::pair<PlayerCompletionHandler, PlayerCompletionType>>;

  PlayerQueue();
  ~PlayerQueue();
  PlayerQueue(const PlayerQueue&) = delete;
  PlayerQueue& operator=(const PlayerQueue&) = delete;

  void Schedule(Entry entry);
  void Play();
  // Drops what is queued; the handlers go to whoever next plays or takes the dropped.
  void Stop();
  bool IsPlaying() const;
  // Adds up to `count` frames of the queue to `mix` when playing; the handlers of buffers played
  // to their end, and of those a Stop dropped, go to `done`.
  void Render(float* mix, uint32_t count, Done& done);
  // Moves the handlers of dropped buffers to the end of `into` (the audio thread).
  void TakeDropped(Done& into);
  // The same from a thread that may wait for its turn (no cycle of the engine runs).
  void TakeDroppedWaiting(Done& into);

 private:
  struct Command {
    Entry entry;
    bool stop = false;
    std::atomic<Command*> next{nullptr};
  };
  // Links a command made by an application thread, and frees the ones passed.
  void Link(std::unique_ptr<Command> command);
  // Drops what the Stops linked so far left queued, if any.
  void ApplyStops(Done& into);
  void Pass(Command* command);

  // The application threads' side.
  Mutex link_mutex_;
  Command* tail_ GUARDED_BY(link_mutex_);    // the last command linked
  Command* oldest_ GUARDED_BY(link_mutex_);  // the first not yet freed
  std::atomic<uint64_t> stops_{0};
  std::atomic<bool> playing_{false};

  // The player's side: the last command passed, from which the next starts.
  std::atomic<bool> busy_{false};  // someone plays the queue
  Command* current_;
  uint64_t stops_applied_ = 0;
  std::atomic<Command*> passed_;  // `current_` as the application threads see it
};

}  // namespace kestrune::platform::engine
