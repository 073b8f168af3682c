// A plain client recording a source of a sound server, as any recording program would: 16-bit mono
// at the rate it asks for, in 10 ms fragments, on a thread of its own.
#pragma once

#include <pulse/simple.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "click_onsets.h"
#include "signal_measures.h"

class PulseRecorder {
 public:
  PulseRecorder(const std::string& server, const std::string& source, uint32_t rate) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, rate, 1};
    const uint32_t fragment = rate / 100 * 2;
    const pa_buffer_attr attr{uint32_t(-1), uint32_t(-1), uint32_t(-1), uint32_t(-1), fragment};
    int error = 0;
    stream_ = pa_simple_new(server.c_str(), "bench-recorder", PA_STREAM_RECORD, source.c_str(),
                            "recording", &spec, nullptr, &attr, &error);
    if (stream_ == nullptr) return;
    thread_ = std::thread([this, fragment] {
      std::string chunk(fragment, '\0');
      while (!done_.load(std::memory_order_relaxed)) {
        if (pa_simple_read(stream_, chunk.data(), chunk.size(), nullptr) < 0) break;
        const auto now = click::Clock::now();
        const std::vector<float> got = Samples(chunk);
        std::lock_guard lock(mutex_);
        samples_.insert(samples_.end(), got.begin(), got.end());
        blocks_.emplace_back(now, samples_.size());
      }
    });
  }
  ~PulseRecorder() { Stop(); }
  PulseRecorder(const PulseRecorder&) = delete;
  PulseRecorder& operator=(const PulseRecorder&) = delete;

  bool ok() const { return stream_ != nullptr; }
  // Samples recorded so far.
  size_t size() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  // Ends the recording (within one fragment) and closes the stream; idempotent.
  void Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (stream_ != nullptr) pa_simple_free(stream_);
    stream_ = nullptr;
  }
  // What was recorded, and when each fragment arrived; read them after Stop.
  const std::vector<float>& samples() const { return samples_; }
  const click::Blocks& blocks() const { return blocks_; }

 private:
  pa_simple* stream_ = nullptr;
  std::atomic<bool> done_{false};
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  click::Blocks blocks_;
  std::thread thread_;
};
