/*
 * Loads a null sink and parks playback streams on it, remembering for each the sink to return it
 * to. Hold brings the held streams in line with a new list, moving some in and others back.
 * Release returns them all and ends holding for good; the destructor runs it before unloading the
 * module. One mutex guards the record and stays locked during the moves, so CameFrom can wait on
 * the server.
 */
#include "kestrune_pulse/holding_sink.h"

#include <algorithm>

#include "kestrune_pulse/server_control.h"

namespace kestrune::platform::live {
std::unique_ptr<HoldingSink> HoldingSink::Open(Session& session, const std::string& name,
                                               StreamParams format, std::string& error) {
  std::unique_ptr<HoldingSink> sink(new HoldingSink(session, name));
  const std::string arguments = "sink_name=" + name +
                                " format=float32le rate=" + std::to_string(format.sample_rate) +
                                " channels=" + std::to_string(format.channels) +
                                " sink_properties=" + kPrivateSinkProperty + "=1";
  std::string reason;
  std::optional<uint32_t> module =
      ServerControl::LoadModule(session, "module-null-sink", arguments, reason);
  std::optional<uint32_t> index;
  if (module) {
    // Stored before the sink is looked up, so a failed lookup still unloads the module.
    sink->module_ = *module;
    index = ServerControl::SinkIndex(session, name);
  }
  if (!index) {
    error = "cannot make the sink \"" + name + "\" that holds a muting tap's streams: " +
            (reason.empty() ? "it did not appear" : reason);
    return nullptr;  // its destructor unloads what was loaded
  }
  sink->index_ = *index;
  return sink;
}

// Streams leave first, while their sink still exists; UINT32_MAX means no module was loaded.
HoldingSink::~HoldingSink() {
  Release();
  if (module_ != UINT32_MAX) ServerControl::UnloadModule(session_, module_);
}

std::optional<uint32_t> HoldingSink::CameFrom(uint32_t stream) const {
  LockGuard lock(mutex_);
  auto found = held_.find(stream);
  if (found == held_.end()) return std::nullopt;
  return found->second;
}

bool HoldingSink::Move(uint32_t stream, uint32_t sink) {
  return ServerControl::MoveSinkInput(session_, stream, sink);
}

void HoldingSink::MoveBack(uint32_t stream, uint32_t came_from) {
  if (Move(stream, came_from)) return;
  // The sink it came from is gone: the server's default output takes it, as it would take a
  // new stream.
  const std::string fallback = session_.CurrentSnapshot().default_output;
  if (!fallback.empty()) ServerControl::MoveSinkInput(session_, stream, fallback);
}

// With stream 5 held from sink 1 and 7 from sink 2, a list naming 7 and 9 (on sink 3) sends 5 back
// to 1, leaves 7 alone, and records 9 with 3 before moving it.
void HoldingSink::Hold(const std::vector<TappedStream>& streams) {
  LockGuard lock(mutex_);
  if (released_ || index_ == UINT32_MAX) return;
  for (auto held = held_.begin(); held != held_.end();) {
    const bool kept = std::any_of(streams.begin(), streams.end(),
                                  [&](const TappedStream& s) { return s.index == held->first; });
    if (kept) {
      ++held;
      continue;
    }
    MoveBack(held->first, held->second);  // a stream that has ended is simply forgotten
    held = held_.erase(held);
  }
  for (const TappedStream& stream : streams) {
    // A stream already held keeps its first recorded origin, whatever sink the new list gives.
    if (held_.contains(stream.index)) continue;
    // Remembered even when the move fails: a stream that ended meanwhile leaves the next plan.
    held_[stream.index] = stream.sink;
    if (stream.sink != index_) Move(stream.index, index_);
  }
}

void HoldingSink::Release() {
  LockGuard lock(mutex_);
  // Set under the lock, so a Hold that was waiting for it takes no stream afterwards.
  released_ = true;
  for (const auto& [stream, came_from] : held_) MoveBack(stream, came_from);
  held_.clear();
}

}  // namespace kestrune::platform::live
