#include "kestrune_pulse/engine_streams.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "kestrune_common/monotonic_clock.h"
#include "kestrune_pulse/microphone_queue.h"
#include "kestrune_pulse/rendered_cycles.h"

namespace kestrune::platform::live {

// What the streams' callbacks use: it outlives the pair while a callback that ended it runs.
struct EngineStreams::Shared {
  EngineStreams::Render render;
  StreamEnded ended;
  std::atomic<bool> reported{false};  // `ended` was called, or the owner ended the pair
  std::unique_ptr<MicrophoneQueue> microphone;
  // With a microphone, each of its cycles renders an output cycle the moment it arrives, which the
  // playback stream plays from here; without one (or once it went away) the playback stream's
  // requests render.
  std::unique_ptr<RenderedCycles> rendered;
  std::atomic<bool> microphone_gone{false};
  uint32_t channels = 0;
  size_t cycle_frames = 0;  // an output cycle
  std::atomic<uint64_t> playback_us{0};
  std::atomic<uint64_t> record_us{0};
  std::atomic<uint64_t> rendered_us{0};
  std::atomic<int64_t> echo_delay_ns{0};
  // The rendering thread's (the microphone's, or the playback stream's once that renders; the
  // switch is ordered by `microphone_gone`).
  uint64_t rendered_frames = 0;  // the render's sample time
  uint64_t cycle_play_ns = 0;    // when the cycle being rendered plays (playback-driven only)
  uint64_t heard_ns = 0;         // when what the last Hear took was captured

  void Render(float* out) {
    heard_ns = 0;
    render(out, cycle_frames, channels, rendered_frames);
    rendered_frames += cycle_frames;
  }

  // The microphone's thread: one output cycle for the microphone cycle just queued.
  void RenderForMicrophone() {
    float* out = rendered->Next();
    Render(out);
    rendered->Commit({MonotonicNs(), heard_ns});
  }

  // The playback stream's request, on libpulse's main-loop thread: the next rendered cycle, a
  // copy. False once the microphone went away: the playback stream's IO thread renders from then.
  bool PlayRendered(float* out, const StreamTiming& timing) {
    if (microphone_gone.load(std::memory_order_acquire)) return false;
    playback_us.store(timing.latency_us, std::memory_order_relaxed);
    RenderedCycles::Times times;
    if (!rendered->Take(out, times)) return true;
    rendered_us.store((MonotonicNs() - times.rendered_ns) / 1000, std::memory_order_relaxed);
    if (times.captured_ns)
      echo_delay_ns.store(int64_t(timing.host_time_ns) - int64_t(times.captured_ns),
                          std::memory_order_relaxed);
    return true;
  }

  // The playback stream's IO thread: renders the next cycle (no microphone, or it went away).
  void PlayRendering(float* out, const StreamTiming& timing) {
    playback_us.store(timing.latency_us, std::memory_order_relaxed);
    cycle_play_ns = timing.host_time_ns;
    Render(out);
  }
};

namespace {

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
  if (!config.input.empty() && !(input = FindDevice(facts.inputs, config.input))) {
    error = "no input device \"" + config.input + "\" on the sound server";
    return nullptr;
  }

  std::unique_ptr<EngineStreams> pair(new EngineStreams);
  auto shared = std::make_shared<Shared>();
  shared->render = std::move(render);
  shared->ended = std::move(ended);
  pair->shared_ = shared;
  auto on_ended = [shared](const std::string& reason) {
    if (!shared->reported.exchange(true, std::memory_order_acq_rel) && shared->ended)
      shared->ended(reason);
  };

  pair->output_rate_ = config.output_rate ? config.output_rate : output->format.sample_rate;
  pair->output_channels_ = output->format.channels;
  shared->channels = pair->output_channels_;
  const StreamParams output_format{pair->output_rate_, pair->output_channels_};
  shared->cycle_frames = output_format.FramesPerCycle();
  if (input) {
    // Next to no slack: the queue is read the moment a cycle arrives.
    const uint32_t rate = config.input_rate ? config.input_rate : input->format.sample_rate;
    shared->microphone = std::make_unique<MicrophoneQueue>(rate, 4.0, 0.001);
    shared->rendered = std::make_unique<RenderedCycles>(shared->cycle_frames * shared->channels);
  }

  // The playback stream first: it plays silence until the microphone's first cycles render.
  PlaybackStream::DirectFill play_rendered;
  if (input)
    play_rendered = [shared](float* samples, size_t, const StreamTiming& timing) {
      return shared->PlayRendered(samples, timing);
    };
  pair->playback_ = PlaybackStream::Open(
      session, output->name, output_format,
      [shared](float* samples, size_t, const StreamTiming& timing) {
        shared->PlayRendering(samples, timing);
      },
      error, std::chrono::seconds(3), on_ended, std::move(play_rendered));
  if (!pair->playback_) return nullptr;

  if (input) {
    pair->record_ = RecordStream::Open(
        session, input->name, {shared->microphone->Rate(), 1},
        [shared](const float* samples, size_t frames, const StreamTiming& timing) {
          shared->record_us.store(timing.latency_us, std::memory_order_relaxed);
          shared->microphone->Push(samples, frames, timing.host_time_ns);
          shared->RenderForMicrophone();
        },
        error, std::chrono::seconds(3),
        [shared, on_ended](const std::string& reason) {
          // Called after the record stream's last cycle: the playback stream renders from now.
          shared->microphone_gone.store(true, std::memory_order_release);
          on_ended(reason);
        });
    if (!pair->record_) {
      pair->End();
      return nullptr;
    }
  }
  return pair;
}

EngineStreams::~EngineStreams() {
  End();
}

void EngineStreams::End() {
  if (ended_.exchange(true, std::memory_order_acq_rel)) return;
  if (shared_) shared_->reported.store(true, std::memory_order_release);
  // The microphone's cycles render: they stop before the playback stream that plays them.
  record_.reset();
  playback_.reset();
}

size_t EngineStreams::Hear(size_t count, double rate, float* microphone) {
  if (!shared_->microphone) {
    std::fill(microphone, microphone + count, 0.0f);
    return 0;
  }
  const size_t heard = shared_->microphone->Pop(count, rate, microphone);
  const uint64_t captured = heard ? shared_->microphone->CapturedAtLastPop() : 0;
  shared_->heard_ns = captured;
  // Rendered for the playback stream's request (the microphone went away): it plays at once.
  if (captured && shared_->microphone_gone.load(std::memory_order_relaxed))
    shared_->echo_delay_ns.store(int64_t(shared_->cycle_play_ns) - int64_t(captured),
                                 std::memory_order_relaxed);
  return heard;
}

EngineLatencies EngineStreams::Latencies() const {
  EngineLatencies latencies;
  latencies.playback_us = shared_->playback_us.load(std::memory_order_relaxed);
  latencies.record_us = shared_->record_us.load(std::memory_order_relaxed);
  latencies.rendered_us = shared_->rendered_us.load(std::memory_order_relaxed);
  if (const auto& queue = shared_->microphone)
    latencies.queued_us = uint64_t(queue->QueuedAtLastPop()) * 1000000u / queue->Rate();
  latencies.echo_delay_us = shared_->echo_delay_ns.load(std::memory_order_relaxed) / 1000;
  return latencies;
}

uint32_t EngineStreams::InputRate() const {
  return shared_->microphone ? shared_->microphone->Rate() : 0;
}

}  // namespace kestrune::platform::live
