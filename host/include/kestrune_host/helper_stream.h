// What a running helper delivers, gathered for the typed streams of both helpers: whole frames of
// 16-bit PCM from standard output (and descriptor 3), events parsed from the lines of standard
// error, the failure the helper reported, its last diagnostic lines, and what it wrote that
// breaks its protocol.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrune_host/helper_process.h"

namespace kestrune::host {

using SampleHandler = std::function<void(const int16_t* samples, size_t count)>;

// Events kept for TakeEvents between two calls. When more arrive, the oldest are dropped and
// counted (DroppedEvents), so a long stream whose events are never taken stays bounded.
inline constexpr size_t kKeptEvents = 1024;

// An event line's object and its "event" name; nullopt for a line that is no event.
std::optional<std::pair<nlohmann::json, std::string>> EventObject(const std::string& line);

template <typename Event>
class HelperStream {
 public:
  struct Format {
    // Parses one line of standard error; nullopt for a line that is not an event.
    std::function<std::optional<Event>(const std::string& line)> parse;
    // The stage of a failure event; nullopt for any other event.
    std::function<std::optional<std::string>(const Event&)> failure_stage;
    size_t frame_bytes = 2;    // standard output is taken in whole frames of this size
    size_t monitor_bytes = 2;  // and descriptor 3 in these
  };
  // Unset handlers keep samples and events for the pull calls.
  struct Handlers {
    SampleHandler output, monitor;
    std::function<void(const Event&)> event;
  };

  HelperStream(const HelperProcess::Options& options, Format format, Handlers handlers)
      : format_(std::move(format)), handlers_(std::move(handlers)) {
    process_ = std::make_unique<HelperProcess>(
        options, HelperProcess::Handlers{[this](const char* d, size_t n) { OnBytes(d, n, 0); },
                                         [this](const std::string& line) { OnLine(line); },
                                         [this](const char* d, size_t n) { OnBytes(d, n, 1); }});
  }
  ~HelperStream() {
    process_->CloseInput();
    if (process_->Wait(std::chrono::seconds(5)) < 0) process_->Kill();
  }

  // Writes to the helper's standard input. Throws HelperError when the stream has ended (see
  // Ended) or the helper no longer reads its input.
  void Write(const std::string& bytes) {
    if (auto ended = Ended()) throw HelperError("the stream has ended: " + *ended);
    if (!process_->Write(bytes))
      throw HelperError("the stream has ended: the helper no longer reads its input");
  }
  // Why the stream can take no more input (stopped, failed, or the helper exited); nullopt
  // while it runs.
  std::optional<std::string> Ended() {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return "it was stopped";
      if (failure_) return "the helper failed at " + *failure_;
    }
    const int status = process_->Wait(std::chrono::milliseconds(0));
    if (status >= 0) return "the helper exited with status " + std::to_string(status);
    return std::nullopt;
  }

  // The first event of the kind, waiting up to the limit; nullopt when the time runs out, the
  // helper ends, or (unless failures are waited for) it reports a failure. The first event of
  // each kind is kept for the stream's life, whatever TakeEvents has taken or dropped.
  std::optional<Event> WaitFor(typename Event::Kind kind, std::chrono::milliseconds limit,
                               bool through_failure = false) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (auto first = first_of_kind_.find(kind); first != first_of_kind_.end())
          return first->second;
        if (failure_ && !through_failure) return std::nullopt;
        changed_.wait_for(lock, std::chrono::milliseconds(20));
      }
      if (process_->Wait(std::chrono::milliseconds(0)) >= 0 ||
          std::chrono::steady_clock::now() >= deadline) {
        std::lock_guard lock(mutex_);
        if (auto first = first_of_kind_.find(kind); first != first_of_kind_.end())
          return first->second;
        return std::nullopt;
      }
    }
  }

  std::vector<int16_t> TakeSamples(int stream) {
    std::lock_guard lock(mutex_);
    return std::exchange(samples_[stream], {});
  }
  std::vector<Event> TakeEvents() {
    std::lock_guard lock(mutex_);
    std::vector<Event> events(std::make_move_iterator(events_.begin()),
                              std::make_move_iterator(events_.end()));
    events_.clear();
    return events;
  }
  uint64_t DroppedEvents() const {
    std::lock_guard lock(mutex_);
    return dropped_events_;
  }

  // Closes standard input (or sends the signal) and waits; see Wait.
  int Stop(std::chrono::milliseconds limit, int signal) {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    if (signal != 0)
      process_->Signal(signal);
    else
      process_->CloseInput();
    return Wait(limit);
  }
  // The exit status once the helper has ended and its streams are read; -1 (and the helper
  // killed) when it has not ended within the limit.
  int Wait(std::chrono::milliseconds limit) {
    const int status = process_->Wait(limit);
    if (status < 0) process_->Kill();
    std::lock_guard lock(mutex_);
    if (!pending_[0].empty() && !ended_inside_frame_) {
      ended_inside_frame_ = true;
      errors_.push_back("the stream ended inside a frame (" + std::to_string(pending_[0].size()) +
                        " bytes)");
    }
    return status;
  }

  std::optional<std::string> FailureStage() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }
  std::vector<std::string> ProtocolErrors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::vector<std::string> Diagnostics() const {
    std::lock_guard lock(mutex_);
    return diagnostics_.Lines();
  }

 private:
  void OnBytes(const char* data, size_t size, int stream) {
    std::vector<int16_t> samples;
    {
      std::lock_guard lock(mutex_);
      std::string& pending = pending_[stream];
      pending.append(data, size);
      const size_t frame = stream == 0 ? format_.frame_bytes : format_.monitor_bytes;
      const size_t whole = pending.size() / frame * frame;
      samples.reserve(whole / 2);
      for (size_t i = 0; i + 1 < whole; i += 2)
        samples.push_back(static_cast<int16_t>(static_cast<uint8_t>(pending[i]) |
                                               static_cast<uint8_t>(pending[i + 1]) << 8));
      pending.erase(0, whole);
    }
    if (samples.empty()) return;
    const SampleHandler& handler = stream == 0 ? handlers_.output : handlers_.monitor;
    if (handler) {
      handler(samples.data(), samples.size());
      return;
    }
    std::lock_guard lock(mutex_);
    samples_[stream].insert(samples_[stream].end(), samples.begin(), samples.end());
  }

  void OnLine(const std::string& line) {
    const std::optional<Event> event = format_.parse(line);
    {
      std::lock_guard lock(mutex_);
      if (!event) {
        if (errors_.size() < 100) errors_.push_back("not an event: " + line.substr(0, 200));
        diagnostics_.Add(line);
      } else {
        if (auto stage = format_.failure_stage(*event)) failure_ = *stage;
        first_of_kind_.try_emplace(event->kind, *event);
        if (!handlers_.event) {
          if (events_.size() == kKeptEvents) {
            events_.pop_front();
            ++dropped_events_;
          }
          events_.push_back(*event);
        }
      }
    }
    changed_.notify_all();
    if (event && handlers_.event) handlers_.event(*event);
  }

  Format format_;
  Handlers handlers_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string pending_[2];
  std::vector<int16_t> samples_[2];
  std::map<typename Event::Kind, Event> first_of_kind_;
  std::deque<Event> events_;
  uint64_t dropped_events_ = 0;
  std::optional<std::string> failure_;
  std::vector<std::string> errors_;
  DiagnosticTail diagnostics_;
  bool stopped_ = false;
  bool ended_inside_frame_ = false;
  std::unique_ptr<HelperProcess> process_;  // last: its reader thread ends before the rest goes
};

}  // namespace kestrune::host
