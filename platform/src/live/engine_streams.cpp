/*
 * Runs a playback stream and, when an input is named, a record stream as one pair. The record
 * callback pushes captured samples into the microphone queue; the playback callback notes when its
 * cycle plays and calls the render function, during which `Hear` draws from that queue. Both
 * callbacks hold the shared state rather than the pair, and leave their latencies there for
 * `Latencies` to read. The record stream opens first, so the queue exists before a render can ask
 * for it.
 */
#include "engine_streams.h"

#include <algorithm>
#include <vector>

#include "microphone_queue.h"

namespace kestrune::platform::live {

// What the streams' callbacks use: it outlives the pair while a callback that ended it runs.
struct EngineStreams::Shared {
  EngineStreams::Render render;
  StreamEnded ended;
  std::atomic<bool> reported{false};  // `ended` was called, or the owner ended the pair
  std::unique_ptr<MicrophoneQueue> microphone;
  std::atomic<uint64_t> playback_us{0};
  std::atomic<uint64_t> record_us{0};
  std::atomic<int64_t> echo_delay_ns{0};
  uint64_t cycle_play_ns = 0;  // render thread: when the cycle being rendered plays
};

namespace {

// The pointer leads into `devices`, so it is good only while that vector lives unchanged.
const Device* FindDevice(const std::vector<Device>& devices, const std::string& name) {
  auto found =
      std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.name == name; });
  return found == devices.end() ? nullptr : &*found;
}

}  // namespace

std::unique_ptr<EngineStreams> EngineStreams::Open(Session& session,
                                                   const EngineStreamsConfig& config, Render render,
                                                   StreamEnded ended, std::string& error) {
  const Snapshot facts = session.CurrentSnapshot();
  const Device* output = FindDevice(facts.outputs, config.output);
  if (!output) {
    error = "no output device \"" + config.output + "\" on the sound server";
    return nullptr;
  }
  const Device* input = nullptr;
  // An empty input name means playback alone; a name that matches nothing fails the whole open.
  if (!config.input.empty() && !(input = FindDevice(facts.inputs, config.input))) {
    error = "no input device \"" + config.input + "\" on the sound server";
    return nullptr;
  }

  std::unique_ptr<EngineStreams> pair(new EngineStreams);
  auto shared = std::make_shared<Shared>();
  shared->render = std::move(render);
  shared->ended = std::move(ended);
  pair->shared_ = shared;
  // Both streams get this callback: the exchange lets only the first ending through, and none once
  // `End` has set the flag.
  auto on_ended = [shared](const std::string& reason) {
    if (!shared->reported.exchange(true, std::memory_order_acq_rel) && shared->ended)
      shared->ended(reason);
  };

  if (input) {
    // A configured 0 takes the device's own rate; the stream is mono whatever the source's channel
    // count.
    const uint32_t rate = config.input_rate ? config.input_rate : input->format.sample_rate;
    shared->microphone = std::make_unique<MicrophoneQueue>(rate);
    pair->record_ = RecordStream::Open(
        session, input->name, {rate, 1},
        [shared](const float* samples, size_t frames, const StreamTiming& timing) {
          shared->record_us.store(timing.latency_us, std::memory_order_relaxed);
          shared->microphone->Push(samples, frames, timing.host_time_ns);
        },
        error, std::chrono::seconds(3), on_ended);
    if (!pair->record_) return nullptr;
  }

  pair->output_rate_ = config.output_rate ? config.output_rate : output->format.sample_rate;
  pair->output_channels_ = output->format.channels;
  const uint32_t channels = pair->output_channels_;
  pair->playback_ = PlaybackStream::Open(
      session, output->name, {pair->output_rate_, channels},
      [shared, channels](float* samples, size_t frames, const StreamTiming& timing) {
        shared->playback_us.store(timing.latency_us, std::memory_order_relaxed);
        // Set before the render, since `Hear` reads this plain field on the same thread.
        shared->cycle_play_ns = timing.host_time_ns;
        shared->render(samples, frames, channels, timing.frame_position);
      },
      error, std::chrono::seconds(3), on_ended);
  if (!pair->playback_) {
    pair->End();
    return nullptr;
  }
  return pair;
}

EngineStreams::~EngineStreams() {
  End();
}

void EngineStreams::End() {
  if (ended_.exchange(true, std::memory_order_acq_rel)) return;
  // Set before the streams close, so that closing them here is not reported to the owner.
  if (shared_) shared_->reported.store(true, std::memory_order_release);
  // Playback first: the render (and its hearing) stops before the microphone does.
  playback_.reset();
  record_.reset();
}

size_t EngineStreams::Hear(size_t count, double rate, float* microphone) {
  if (!shared_->microphone) {
    std::fill(microphone, microphone + count, 0.0f);
    return 0;
  }
  const size_t heard = shared_->microphone->Pop(count, rate, microphone);
  // Playing at 30000000 ns with a capture at 12000000 ns gives 18000000 ns; the signed casts let
  // the delay go negative instead of wrapping. A capture time of 0 or an empty pop keeps the last
  // delay.
  if (const uint64_t captured = shared_->microphone->CapturedAtLastPop(); captured && heard)
    shared_->echo_delay_ns.store(int64_t(shared_->cycle_play_ns) - int64_t(captured),
                                 std::memory_order_relaxed);
  return heard;
}

EngineLatencies EngineStreams::Latencies() const {
  EngineLatencies latencies;
  latencies.playback_us = shared_->playback_us.load(std::memory_order_relaxed);
  latencies.record_us = shared_->record_us.load(std::memory_order_relaxed);
  // 480 frames queued at 48000 Hz make 10000 us; the product is taken in 64 bits so that it does
  // not overflow.
  if (const auto& queue = shared_->microphone)
    latencies.queued_us = uint64_t(queue->QueuedAtLastPop()) * 1000000u / queue->Rate();
  latencies.echo_delay_us = shared_->echo_delay_ns.load(std::memory_order_relaxed) / 1000;
  return latencies;
}

uint32_t EngineStreams::InputRate() const {
  return shared_->microphone ? shared_->microphone->Rate() : 0;
}

}  // namespace kestrune::platform::live
