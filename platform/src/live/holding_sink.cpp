#include "holding_sink.h"

#include <pulse/pulseaudio.h>

#include <algorithm>

namespace kestrune::platform::live {
namespace {

// What an operation's callback reports; the waiting thread reads it once the operation ended.
struct Answer {
  pa_threaded_mainloop* loop = nullptr;
  bool success = false;
  uint32_t index = PA_INVALID_INDEX;
};

void OnSuccess(pa_context*, int success, void* user) {
  auto* answer = static_cast<Answer*>(user);
  answer->success = success != 0;
  pa_threaded_mainloop_signal(answer->loop, 0);
}

void OnIndex(pa_context*, uint32_t index, void* user) {
  auto* answer = static_cast<Answer*>(user);
  answer->index = index;
  answer->success = index != PA_INVALID_INDEX;
  pa_threaded_mainloop_signal(answer->loop, 0);
}

void OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* user) {
  auto* answer = static_cast<Answer*>(user);
  if (eol == 0 && info != nullptr) {
    answer->index = info->index;
    answer->success = true;
  }
  if (eol != 0) pa_threaded_mainloop_signal(answer->loop, 0);
}

// With the libpulse lock held: waits until the operation has ended (answered, or cancelled by a
// connection that failed: the session signals that too). False when it could not be issued.
bool Await(pa_threaded_mainloop* loop, pa_operation* op) {
  if (op == nullptr) return false;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
  pa_operation_unref(op);
  return true;
}

}  // namespace

std::unique_ptr<HoldingSink> HoldingSink::Open(Session& session, const std::string& name,
                                               StreamFormat format, std::string& error) {
  std::unique_ptr<HoldingSink> sink(new HoldingSink(session, name));
  pa_threaded_mainloop* loop = session.Mainloop();
  pa_context* context = session.Context();
  const std::string arguments = "sink_name=" + name +
                                " format=float32le rate=" + std::to_string(format.sample_rate) +
                                " channels=" + std::to_string(format.channels) +
                                " sink_properties=" + kHoldingSinkProperty + "=1";
  pa_threaded_mainloop_lock(loop);
  Answer loaded{loop};
  Await(loop,
        pa_context_load_module(context, "module-null-sink", arguments.c_str(), OnIndex, &loaded));
  Answer found{loop};
  if (loaded.success)
    Await(loop, pa_context_get_sink_info_by_name(context, name.c_str(), OnSinkInfo, &found));
  const std::string reason = pa_strerror(pa_context_errno(context));
  pa_threaded_mainloop_unlock(loop);
  sink->module_ = loaded.index;
  sink->index_ = found.index;
  if (!loaded.success || !found.success) {
    error = "cannot make the sink \"" + name + "\" that holds a muting tap's streams: " + reason;
    return nullptr;  // its destructor unloads what was loaded
  }
  return sink;
}

HoldingSink::~HoldingSink() {
  Release();
  if (module_ == PA_INVALID_INDEX) return;
  pa_threaded_mainloop* loop = session_.Mainloop();
  pa_threaded_mainloop_lock(loop);
  Answer unloaded{loop};
  Await(loop, pa_context_unload_module(session_.Context(), module_, OnSuccess, &unloaded));
  pa_threaded_mainloop_unlock(loop);
}

std::optional<uint32_t> HoldingSink::CameFrom(uint32_t stream) const {
  std::lock_guard lock(mutex_);
  auto found = held_.find(stream);
  if (found == held_.end()) return std::nullopt;
  return found->second;
}

bool HoldingSink::Move(uint32_t stream, uint32_t sink) {
  pa_threaded_mainloop* loop = session_.Mainloop();
  pa_threaded_mainloop_lock(loop);
  Answer moved{loop};
  Await(loop,
        pa_context_move_sink_input_by_index(session_.Context(), stream, sink, OnSuccess, &moved));
  pa_threaded_mainloop_unlock(loop);
  return moved.success;
}

void HoldingSink::MoveBack(uint32_t stream, uint32_t came_from) {
  if (Move(stream, came_from)) return;
  // The sink it came from is gone: the server's default output takes it, as it would take a
  // new stream.
  const std::string fallback = session_.CurrentSnapshot().default_output;
  if (fallback.empty()) return;
  pa_threaded_mainloop* loop = session_.Mainloop();
  pa_threaded_mainloop_lock(loop);
  Answer moved{loop};
  Await(loop, pa_context_move_sink_input_by_name(session_.Context(), stream, fallback.c_str(),
                                                 OnSuccess, &moved));
  pa_threaded_mainloop_unlock(loop);
}

void HoldingSink::Hold(const std::vector<TappedStream>& streams) {
  std::lock_guard lock(mutex_);
  if (released_ || index_ == PA_INVALID_INDEX) return;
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
    if (held_.contains(stream.index)) continue;
    // Remembered even when the move fails: a stream that ended meanwhile leaves the next plan.
    held_[stream.index] = stream.sink;
    if (stream.sink != index_) Move(stream.index, index_);
  }
}

void HoldingSink::Release() {
  std::lock_guard lock(mutex_);
  // Set under the same lock as the moves, so a Hold that was waiting returns without taking
  // streams into a sink about to go.
  released_ = true;
  for (const auto& [stream, came_from] : held_) MoveBack(stream, came_from);
  held_.clear();
}

}  // namespace kestrune::platform::live
