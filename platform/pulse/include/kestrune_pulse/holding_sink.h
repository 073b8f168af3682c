// Where a muting tap keeps the playback streams it takes: a null sink of the tap's own, heard by
// nothing but the tap. Muting a stream on the server would not do: its monitor then carries
// silence too, so the tap would hear nothing. Moved here, a stream plays on no speaker while the
// tap still records it; it goes back to the sink it came from when the tap lets it go.
//
// Threads: any thread but libpulse's main-loop thread; the calls wait for the server's answers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrune_common/annotated_mutex.h"
#include "kestrune_pulse/session.h"
#include "kestrune_pulse/streams.h"
#include "kestrune_pulse/tapped_stream.h"

namespace kestrune::platform::live {

class HoldingSink {
 public:
  // Loads a null sink named `name` in `format` (float samples). Null with a one-line `error`.
  static std::unique_ptr<HoldingSink> Open(Session& session, const std::string& name,
                                           StreamParams format, std::string& error);
  // Lets every held stream go and unloads the sink.
  ~HoldingSink();
  HoldingSink(const HoldingSink&) = delete;
  HoldingSink& operator=(const HoldingSink&) = delete;

  uint32_t index() const { return index_; }
  const std::string& name() const { return name_; }
  // The sink a held stream came from; none for a stream not held here.
  std::optional<uint32_t> CameFrom(uint32_t stream) const;
  // Holds exactly these streams (each with the sink it plays on now, or came from): moves the
  // new ones here and lets the others go back.
  void Hold(const std::vector<TappedStream>& streams);
  // Lets every held stream go back to where it came from; holds nothing from then on.
  void Release();

 private:
  HoldingSink(Session& session, std::string name) : session_(session), name_(std::move(name)) {}
  // Moves a stream to a sink; false when the server refuses (the stream or the sink is gone).
  bool Move(uint32_t stream, uint32_t sink);
  // Moves a stream back to the sink it came from, else to the server's default output.
  void MoveBack(uint32_t stream, uint32_t came_from);

  Session& session_;
  const std::string name_;
  uint32_t module_ = UINT32_MAX;
  uint32_t index_ = UINT32_MAX;
  mutable Mutex mutex_;                                   // one change at a time
  std::map<uint32_t, uint32_t> held_ GUARDED_BY(mutex_);  // stream -> the sink it came from
  bool released_ GUARDED_BY(mutex_) = false;
};

}  // namespace kestrune::platform::live
