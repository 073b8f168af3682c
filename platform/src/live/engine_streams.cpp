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
  std::atomic<uint64_t> playbackUs{0};
  std::atomic<uint64_t> recordUs{0};
  std::atomic<int64_t> echoDelayNs{0};
  uint64_t cyclePlayNs = 0;  // render thread: when the cycle being rendered plays
};

namespace {

const Device* findDevice(const std::vector<Device>& devices, const std::string& name) {
  auto found =
      std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.name == name; });
  return found == devices.end() ? nullptr : &*found;
}

}  // namespace

std::unique_ptr<EngineStreams> EngineStreams::open(Session& session,
                                                   const EngineStreamsConfig& config, Render render,
                                                   StreamEnded ended, std::string& error) {
  const Snapshot facts = session.snapshot();
  const Device* output = findDevice(facts.outputs, config.output);
  if (!output) {
    error = "no output device \"" + config.output + "\" on the sound server";
    return nullptr;
  }
  const Device* input = nullptr;
  if (!config.input.empty() && !(input = findDevice(facts.inputs, config.input))) {
    error = "no input device \"" + config.input + "\" on the sound server";
    return nullptr;
  }

  std::unique_ptr<EngineStreams> pair(new EngineStreams);
  auto shared = std::make_shared<Shared>();
  shared->render = std::move(render);
  shared->ended = std::move(ended);
  pair->shared_ = shared;
  auto onEnded = [shared](const std::string& reason) {
    if (!shared->reported.exchange(true, std::memory_order_acq_rel) && shared->ended)
      shared->ended(reason);
  };

  if (input) {
    const uint32_t rate = config.inputRate ? config.inputRate : input->format.sampleRate;
    shared->microphone = std::make_unique<MicrophoneQueue>(rate);
    pair->record_ = RecordStream::open(
        session, input->name, {rate, 1},
        [shared](const float* samples, size_t frames, const StreamTiming& timing) {
          shared->recordUs.store(timing.latencyUs, std::memory_order_relaxed);
          shared->microphone->push(samples, frames, timing.hostTimeNs);
        },
        error, std::chrono::seconds(3), onEnded);
    if (!pair->record_) return nullptr;
  }

  pair->outputRate_ = config.outputRate ? config.outputRate : output->format.sampleRate;
  pair->outputChannels_ = output->format.channels;
  const uint32_t channels = pair->outputChannels_;
  pair->playback_ = PlaybackStream::open(
      session, output->name, {pair->outputRate_, channels},
      [shared, channels](float* samples, size_t frames, const StreamTiming& timing) {
        shared->playbackUs.store(timing.latencyUs, std::memory_order_relaxed);
        shared->cyclePlayNs = timing.hostTimeNs;
        shared->render(samples, frames, channels, timing.framePosition);
      },
      error, std::chrono::seconds(3), onEnded);
  if (!pair->playback_) {
    pair->end();
    return nullptr;
  }
  return pair;
}

EngineStreams::~EngineStreams() {
  end();
}

void EngineStreams::end() {
  if (ended_.exchange(true, std::memory_order_acq_rel)) return;
  if (shared_) shared_->reported.store(true, std::memory_order_release);
  // Playback first: the render (and its hearing) stops before the microphone does.
  playback_.reset();
  record_.reset();
}

size_t EngineStreams::hear(size_t count, double rate, float* microphone) {
  if (!shared_->microphone) {
    std::fill(microphone, microphone + count, 0.0f);
    return 0;
  }
  const size_t heard = shared_->microphone->pop(count, rate, microphone);
  if (const uint64_t captured = shared_->microphone->capturedAtLastPop(); captured && heard)
    shared_->echoDelayNs.store(int64_t(shared_->cyclePlayNs) - int64_t(captured),
                               std::memory_order_relaxed);
  return heard;
}

EngineLatencies EngineStreams::latencies() const {
  EngineLatencies latencies;
  latencies.playbackUs = shared_->playbackUs.load(std::memory_order_relaxed);
  latencies.recordUs = shared_->recordUs.load(std::memory_order_relaxed);
  if (const auto& queue = shared_->microphone)
    latencies.queuedUs = uint64_t(queue->queuedAtLastPop()) * 1000000u / queue->rate();
  latencies.echoDelayUs = shared_->echoDelayNs.load(std::memory_order_relaxed) / 1000;
  return latencies;
}

uint32_t EngineStreams::inputRate() const {
  return shared_->microphone ? shared_->microphone->rate() : 0;
}

}  // namespace kestrune::platform::live
