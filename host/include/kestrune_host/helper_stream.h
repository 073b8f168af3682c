// What a running helper delivers, gathered for the typed streams of both helpers: whole frames of
// 16-bit PCM from standard output (and descriptor 3), events parsed from the lines of standard
// error, the failure the helper reported, and what it wrote that breaks its protocol.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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

  bool Write(const std::string& bytes) { return process_->Write(bytes); }

  // The first event the test accepts, waiting up to the limit; nullopt when the time runs out,
  // the helper ends, or (unless failures are waited for) it reports a failure.
  std::optional<Event> WaitFor(const std::function<bool(const Event&)>& wanted,
                               std::chrono::milliseconds limit, bool through_failure = false) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        for (const Event& event : seen_)
          if (wanted(event)) return event;
        if (failure_ && !through_failure) return std::nullopt;
        changed_.wait_for(lock, std::chrono::milliseconds(20));
      }
      if (process_->Wait(std::chrono::milliseconds(0)) >= 0 ||
          std::chrono::steady_clock::now() >= deadline) {
        std::lock_guard lock(mutex_);
        for (const Event& event : seen_)
          if (wanted(event)) return event;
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
    return std::exchange(events_, {});
  }

  // Closes standard input (or sends the signal) and waits; see Wait.
  int Stop(std::chrono::milliseconds limit, int signal) {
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
      } else {
        if (auto stage = format_.failure_stage(*event)) failure_ = *stage;
        seen_.push_back(*event);
        if (!handlers_.event) events_.push_back(*event);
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
  std::vector<Event> seen_, events_;
  std::optional<std::string> failure_;
  std::vector<std::string> errors_;
  bool ended_inside_frame_ = false;
  std::unique_ptr<HelperProcess> process_;  // last: its reader thread ends before the rest goes
};

}  // namespace kestrune::host
