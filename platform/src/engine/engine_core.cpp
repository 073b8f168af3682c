/*
 * Mixes the connected players on the device's audio thread, writes the mix out and feeds the mixer
 * and input taps. Graph changes build a new Graph under graph_mutex_ and publish it through an
 * atomic pointer, which a cycle loads without a lock. Start gathers devices, port and working
 * buffers in a Run; the port calls Render, which goes through Cycle to WriteToDevice and Hear.
 * Stop clears the running flag, ends the port with life_mutex_ released, then delivers the
 * handlers no cycle picked up.
 */
#include "engine/engine_core.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "faults/fault_switches.h"
#include "machine/machine.h"

namespace kestrune::platform::engine {
namespace {

// Valid mixer buses are 0 to 63; Connect refuses 64 and above.
constexpr uint32_t kMixerBuses = 64;

// The engine whose cycle the calling thread is running, if any.
thread_local const EngineCore* t_cycle_of = nullptr;

// Runs completion handlers on a thread of their own and waits for them.
void RunElsewhere(PlayerQueue::Done done) {
  if (done.empty()) return;
  // Capturing by reference works because the join below keeps this frame alive until the last
  // handler returns.
  std::thread thread([&done] {
    for (auto& [handler, type] : done) handler(type);
  });
  thread.join();
}

}  // namespace

EngineCore::EngineCore() {
  LockGuard lock(graph_mutex_);
  // An empty graph is published at once so that graph_ is never null when Cycle dereferences it.
  PublishGraphLocked();
}

void EngineCore::PublishGraphLocked() {
  auto graph = std::make_unique<Graph>();
  graph->players = players_;
  // Until the mixer reaches the output, sounding stays empty, so connected players' queues do not
  // advance.
  if (mixer_to_output_)
    for (const auto& [bus, player] : mixer_inputs_) graph->sounding.push_back(player);
  graph_.store(graph.get());
  // graphs_ takes ownership and keeps older graphs too, since a cycle may still be reading the one
  // just replaced.
  graphs_.push_back(std::move(graph));
}

EngineCore::~EngineCore() {
  Stop();
}

OSStatus EngineCore::Attach(const std::shared_ptr<NodeCore>& node) {
  if (!node || node->kind != NodeCore::Kind::kPlayer) return kAudioUnitErr_InvalidParameter;
  // The exchange claims the node in one step, so of two threads attaching the same player only one
  // gets through.
  if (node->attached.exchange(true)) return kAudioUnitErr_CannotDoInCurrentContext;
  LockGuard lock(graph_mutex_);
  // The link back is weak because the engine already owns its players; a strong one would keep
  // both alive forever.
  node->engine = weak_from_this();
  players_.push_back(node);
  PublishGraphLocked();
  return noErr;
}

OSStatus EngineCore::Connect(const std::shared_ptr<NodeCore>& from,
                             const std::shared_ptr<NodeCore>& to, uint32_t from_bus,
                             uint32_t to_bus, double rate) {
  if (!from || !to) return kAudioUnitErr_InvalidParameter;
  if (rate != kEngineRate) return kAudioUnitErr_FormatNotSupported;
  LockGuard lock(graph_mutex_);
  if (from->kind == NodeCore::Kind::kPlayer && to == mixer) {
    if (std::find(players_.begin(), players_.end(), from) == players_.end())
      return kAudioUnitErr_CannotDoInCurrentContext;
    if (from_bus != 0 || to_bus >= kMixerBuses) return kAudioUnitErr_InvalidElement;
    // A player feeds one bus and a bus takes one player; a second connection on either side is
    // refused.
    if (from->connected.load() || mixer_inputs_.contains(to_bus))
      return kAudioUnitErr_CannotDoInCurrentContext;
    mixer_inputs_[to_bus] = from;
    from->connected = true;
    PublishGraphLocked();
    return noErr;
  }
  if (from == mixer && to == output) {
    if (from_bus != 0 || to_bus != 0) return kAudioUnitErr_InvalidElement;
    if (mixer_to_output_) return kAudioUnitErr_CannotDoInCurrentContext;
    mixer_to_output_ = true;
    mixer->connected = true;
    PublishGraphLocked();
    return noErr;
  }
  return kAudioUnitErr_CannotDoInCurrentContext;
}

// Finds the lowest free bus: with 0, 1 and 3 taken it gives 2. The bus is not reserved, so another
// thread may connect to it first, and with all 64 taken the result is 64, which Connect refuses.
uint32_t EngineCore::NextMixerBus() {
  LockGuard lock(graph_mutex_);
  uint32_t bus = 0;
  while (mixer_inputs_.contains(bus)) ++bus;
  return bus;
}

OSStatus EngineCore::Start() {
  LockGuard life(life_mutex_);
  // A Stop in progress waits for the current cycle to finish. If a handler inside that cycle calls
  // Start, waiting here would deadlock, hence the exception for the cycle's own thread.
  ended_.Wait(life_mutex_,
              [&]() REQUIRES(life_mutex_) { return ending_ == 0 || t_cycle_of == this; });
  if (running.load()) return noErr;
  Machine& machine = TheMachine();
  if (auto fault = CallFault("engineStart")) return *fault;
  bool mixer_connected = false;
  {
    LockGuard lock(graph_mutex_);
    mixer_connected = mixer_to_output_;
  }
  const bool tapped = input->tap.Installed();
  if (!mixer_connected && !tapped) return kAudioUnitErr_FailedInitialization;

  auto run = std::make_shared<Run>();
  run->engine = this;
  // Room for the handlers of a cycle, so a cycle that completes buffers need not make it.
  run->done.reserve(kMixerBuses);
  run->output_device = output->bound_device.load();
  if (run->output_device == kAudioObjectUnknown) run->output_device = machine.DefaultDevice(false);
  std::optional<EngineDevice> out = machine.EngineDeviceOf(run->output_device);
  if (!out || !out->has_output) return kAudioUnitErr_FailedInitialization;
  // Without a tap or voice processing the input device stays 0 and Hear returns at once, so a tap
  // installed later in such a run hears nothing until a new run.
  if (tapped || input->voice_processing.load()) {
    run->input_device = input->bound_device.load();
    if (run->input_device == kAudioObjectUnknown) run->input_device = machine.DefaultDevice(true);
    std::optional<EngineDevice> in = machine.EngineDeviceOf(run->input_device);
    if (!in || !in->has_input) return kAudioUnitErr_FailedInitialization;
  }
  if (input->voice_processing.load()) {
    run->voice = VoiceProcessor::Create(machine.VoiceModel());
    if (!run->voice) return kAudioUnitErr_FailedInitialization;
  }

  OSStatus status = noErr;
  run->port = machine.OpenEnginePort(run->output_device, *out, run->input_device, Render, run.get(),
                                     &status);
  if (!run->port) return status;
  run->microphone_in = run->port->Microphone();
  run_ = std::move(run);
  // Set before the port starts, because Cycle returns without rendering while the flag is false.
  running = true;
  if (status = run_->port->Start(); status != noErr) {
    running = false;
    run_->port->End();
    return status;
  }
  return noErr;
}

void EngineCore::Stop() {
  std::shared_ptr<Run> ending;
  {
    LockGuard life(life_mutex_);
    // Only the Stop that flips the flag goes on; ending_ rises under the same lock, so a later
    // Start sees the teardown.
    if (!running.exchange(false)) return;
    ending = run_;
    ++ending_;
  }
  // Outside the life lock: End waits for a cycle in progress, whose completion handlers may stop
  // and start the engine themselves.
  ending->port->End();
  {
    LockGuard life(life_mutex_);
    --ending_;
  }
  ended_.NotifyAll();
  DeliverDroppedElsewhere();
}

void EngineCore::DeliverDroppedElsewhere() {
  std::vector<std::shared_ptr<NodeCore>> players;
  {
    LockGuard lock(graph_mutex_);
    // The list is copied so the lock is free when handlers run, as they may attach or connect
    // nodes themselves.
    players = players_;
  }
  PlayerQueue::Done done;
  for (const auto& player : players) player->queue.TakeDroppedWaiting(done);
  RunElsewhere(std::move(done));
}

void EngineCore::Render(void* context, float* interleaved, uint32_t frames, uint32_t channels,
                        double rate, double) {
  // Owning the run for the whole call keeps its buffers valid even if a completion handler starts
  // a new run that replaces run_.
  std::shared_ptr<Run> run = static_cast<Run*>(context)->shared_from_this();
  const EngineCore* outer = t_cycle_of;
  t_cycle_of = run->engine;
  run->engine->Cycle(*run, interleaved, frames, channels, rate);
  t_cycle_of = outer;
}

void EngineCore::Cycle(Run& run, float* interleaved, uint32_t frames, uint32_t channels,
                       double rate) {
  if (!running.load()) return;
  uint32_t count = frames;
  if (rate != kEngineRate) {
    // The fraction is carried so the two clocks do not drift apart. At 44100 Hz, 512 device frames
    // are about 557.28 engine frames: three cycles render 557, and the fourth, with the carry
    // grown to about 1.12, renders 558.
    run.carry += frames * kEngineRate / rate;
    count = static_cast<uint32_t>(run.carry);
    run.carry -= count;
  }

  // Loaded once, so both player lists in this cycle come from the same graph.
  const Graph& graph = *graph_.load();
  run.mix.assign(count, 0.0f);
  PlayerQueue::Done& done = run.done;
  done.clear();
  for (const auto& player : graph.sounding) player->queue.Render(run.mix.data(), count, done);
  // Goes over attached players, not just sounding ones, so a stopped player that is not connected
  // still gets its handlers called.
  for (const auto& player : graph.players) player->queue.TakeDropped(done);

  WriteToDevice(run, interleaved, frames, channels);
  mixer->tap.Feed(run.mix.data(), count, run.sample_time);
  Hear(run, count, frames);
  run.sample_time += count;
  // Handlers run last, once the output is written and the run's counters have moved on, because
  // they may stop or restart the engine.
  for (auto& [handler, type] : done) handler(type);
  done.clear();
}

void EngineCore::WriteToDevice(Run& run, float* interleaved, uint32_t frames, uint32_t channels) {
  const float* source = run.mix.data();
  const auto count = static_cast<uint32_t>(run.mix.size());
  if (count != frames) {
    // Another device rate: the engine's frames spread over the device's by interpolation, the
    // previous cycle's last frame standing before the first.
    run.spread.assign(frames, 0.0f);
    for (uint32_t i = 0; i < frames && count > 0; ++i) {
      // Places the last device frame exactly on the last mix frame. With count 2 and frames 4 the
      // positions are -0.5, 0, 0.5 and 1: the first lies halfway between last_sample and mix[0],
      // the last is mix[1].
      const double position = (i + 1.0) * count / frames - 1.0;
      const double floor = std::floor(position);
      const auto at = static_cast<int64_t>(floor);
      const float a = at < 0 ? run.last_sample : run.mix[static_cast<size_t>(at)];
      const float b = run.mix[static_cast<size_t>(std::min<int64_t>(at + 1, count - 1))];
      run.spread[i] = a + static_cast<float>(position - floor) * (b - a);
    }
    source = run.spread.data();
  }
  if (count > 0) run.last_sample = run.mix[count - 1];
  for (uint32_t f = 0; f < frames; ++f)
    for (uint32_t c = 0; c < channels; ++c) interleaved[f * channels + c] = source[f];
}

void EngineCore::AlignReference(Run& run, uint32_t count) {
  // The reference is held back by the echo's measured delay less a margin; the canceller's own
  // estimate finds what is left (it cannot look ahead, and reaches a few hundred ms). Each change
  // of the held delay makes it adapt anew, so the delay is set only from a measure that held
  // steady for a second (a stream's reported latency settles after it starts), and only once
  // what is left leaves the canceller's window.
  constexpr double kMarginSeconds = 0.080;
  constexpr double kLeftMin = 0.010;
  constexpr double kLeftMax = 0.200;
  constexpr double kSteadyWithin = 0.005;
  const double measured = run.microphone_in->EchoDelaySeconds();
  // Compared with the stored measure, not the previous cycle's, so a slow drift also restarts the
  // count once it adds up to more than 5 ms.
  if (std::abs(measured - run.echo_delay) > kSteadyWithin) {
    run.echo_delay = measured;
    run.echo_steady_frames = 0;
    return;
  }
  run.echo_steady_frames += count;
  if (run.echo_steady_frames < kEngineRate) return;
  const double held = run.voice->ReferenceDelay() / kEngineRate;
  const double left = measured - held;
  if (left >= kLeftMin && left <= kLeftMax) return;
  if (held == 0.0 && left < kLeftMin) return;  // as early as it can be already
  // For a measure of 300 ms with nothing held, 300 ms is left, above the 200 ms limit, so about
  // 220 ms (10560 frames) is held and 80 ms remains. Measures under 80 ms clamp to no delay.
  run.voice->SetReferenceDelay(
      static_cast<uint32_t>(std::max(0.0, measured - kMarginSeconds) * kEngineRate));
}

void EngineCore::Hear(Run& run, uint32_t count, uint32_t device_frames) {
  if (run.input_device == kAudioObjectUnknown) return;
  run.microphone.assign(count, 0.0f);
  run.echo.assign(count, 0.0f);
  const FaultSwitches& faults = TheFaultSwitches();
  // The version starts at all ones, so the first cycle normally reads the switch; later cycles
  // look it up again only after a change.
  if (const uint64_t version = faults.Version(); version != run.faults_version) {
    run.faults_version = version;
    run.stalled = faults.Check("inputTapStall").has_value();
  }
  run.microphone_in->Hear(count, kEngineRate, device_frames, run.sample_time, run.microphone.data(),
                          run.echo.data());
  const std::vector<float>* heard = &run.microphone;
  if (run.voice) {
    AlignReference(run, count);
    run.processed.clear();
    run.voice->Process(run.mix.data(), run.microphone.data(), run.echo.data(), count,
                       input->bypassed.load(), run.processed);
    heard = &run.processed;
  }
  // Leaving only after Process keeps the voice processor fed during a stall. input_time stands
  // still meanwhile, so the tap's times continue without a gap.
  if (run.stalled) return;  // the tap stalls; what it misses is lost
  // The processor's output size may differ from count, so both the feed and input_time go by what
  // was actually produced.
  input->tap.Feed(heard->data(), static_cast<uint32_t>(heard->size()), run.input_time);
  run.input_time += static_cast<double>(heard->size());
}

}  // namespace kestrune::platform::engine
