#include "io/io_device.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>

#include "process/host_clock.h"

namespace kestrune::platform {
namespace {

// The device whose IOProc the calling thread is running, if any.
thread_local const IoDevice* t_calling = nullptr;

// IOProc ids are opaque handles that are never called; unique per creation.
AudioDeviceIOProcID NewProcId() {
  static std::atomic<uintptr_t> next{1};
  return reinterpret_cast<AudioDeviceIOProcID>(0x10000 + 16 * next.fetch_add(1));
}

AudioTimeStamp Stamp(double sample_time, uint64_t host_time) {
  AudioTimeStamp stamp{};
  stamp.mSampleTime = sample_time;
  stamp.mHostTime = host_time;
  stamp.mRateScalar = 1.0;
  stamp.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
  return stamp;
}

}  // namespace

IoDevice::IoDevice(AudioObjectID device, IoShape shape, std::unique_ptr<IoEndpoint> endpoint,
                   IoPacerFactory pacers)
    : device_(device),
      shape_(std::move(shape)),
      endpoint_(std::move(endpoint)),
      pacers_(std::move(pacers)) {}

IoDevice::~IoDevice() = default;

void IoDevice::Shutdown() {
  LockGuard lock(mutex_);
  for (const auto& proc : procs_) proc->started = false;
  procs_.clear();
  device_started_ = false;
  AwaitCallLocked(nullptr);
  UpdateThread();
}

std::vector<std::shared_ptr<IoDevice::Proc>>::iterator IoDevice::FindProc(AudioDeviceIOProcID id) {
  return std::find_if(procs_.begin(), procs_.end(), [&](const auto& p) { return p->id == id; });
}

bool IoDevice::CalledFromIoProc() const {
  return t_calling == this;
}

void IoDevice::AwaitCallLocked(AudioDeviceIOProcID id) {
  // The caller cleared the IOProc's started flag before this: either the cycle sees that flag
  // after marking the call, or this sees the mark (both sequentially consistent).
  const auto ended = [&] {
    const AudioDeviceIOProcID calling = in_flight_.load();
    return calling == nullptr || (id != nullptr && calling != id) || CalledFromIoProc();
  };
  if (ended()) return;
  waiters_.fetch_add(1);
  call_ended_.Wait(mutex_, ended);
  waiters_.fetch_sub(1);
}

OSStatus IoDevice::CreateProc(AudioDeviceIOProc proc, void* client_data,
                              AudioDeviceIOProcID* out_id) {
  LockGuard lock(mutex_);
  AudioDeviceIOProcID id = NewProcId();
  procs_.push_back(std::make_shared<Proc>(id, proc, client_data));
  in_use_ = true;
  *out_id = id;
  return kAudioHardwareNoError;
}

OSStatus IoDevice::DestroyProc(AudioDeviceIOProcID id) {
  LockGuard lock(mutex_);
  auto found = FindProc(id);
  if (found == procs_.end()) return kAudioHardwareIllegalOperationError;
  (*found)->started = false;
  procs_.erase(found);
  AwaitCallLocked(id);
  UpdateThread();
  return kAudioHardwareNoError;
}

OSStatus IoDevice::Start(AudioDeviceIOProcID id) {
  LockGuard lock(mutex_);
  if (id == nullptr) {
    device_started_ = true;
  } else {
    auto found = FindProc(id);
    if (found == procs_.end()) return kAudioHardwareIllegalOperationError;
    (*found)->started = true;
  }
  UpdateThread();
  return kAudioHardwareNoError;
}

OSStatus IoDevice::Stop(AudioDeviceIOProcID id) {
  LockGuard lock(mutex_);
  if (id == nullptr) {
    device_started_ = false;
  } else {
    auto found = FindProc(id);
    if (found == procs_.end()) return kAudioHardwareIllegalOperationError;
    (*found)->started = false;
    // A cycle looks the IOProc up again before calling it, so only a call already made can
    // still be running.
    AwaitCallLocked(id);
  }
  UpdateThread();
  return kAudioHardwareNoError;
}

bool IoDevice::IsRunning() {
  return running_.load();
}

void IoDevice::UpdateThread() {
  in_use_ = device_started_ || !procs_.empty();
  const bool wanted =
      device_started_ ||
      std::any_of(procs_.begin(), procs_.end(), [](const auto& p) { return p->started.load(); });
  const bool from_io_proc = CalledFromIoProc();
  if (wanted) {
    if (run_ && !run_->stop.load()) return;  // running
    if (run_ && from_io_proc) {
      // Stopped and started again from IOProcs of one cycle: the run goes on. It has not ended:
      // this call is in one of its cycles, or in one of the run before it, which it waits for.
      run_->stop.store(false);
      running_ = true;
      endpoint_->Started();
      return;
    }
    auto run = std::make_shared<Run>();
    run->pacer = pacers_(shape_);
    run->previous = std::move(run_);
    run_ = run;
    running_ = true;
    endpoint_->Started();
    // Detached: whoever stops a run waits for it to end instead, so a run that stops itself
    // leaves no thread behind to join.
    std::thread([self = shared_from_this(), run] { self->Loop(run); }).detach();
    return;
  }
  if (!run_) return;
  const std::shared_ptr<Run> ending = run_;
  if (!ending->stop.load()) StopRun(*ending);
  if (from_io_proc) {
    // The run ends after this call; its cycle takes no output any more.
    if (running_.exchange(false)) endpoint_->Stopped();
    return;
  }
  // It checks its flag under the lock before each call, so it calls no IOProc after this; its
  // last cycle may still be running.
  mutex_.unlock();
  {
    LockGuard ended(ending->ended_mutex);
    ending->ended_changed.Wait(ending->ended_mutex,
                               [&]() REQUIRES(ending->ended_mutex) { return ending->ended; });
  }
  mutex_.lock();
  // Another caller may have started a successor meanwhile.
  if (run_ == ending && running_.exchange(false)) endpoint_->Stopped();
}

void IoDevice::StopRun(Run& run) {
  run.stop.store(true);
  run.pacer->Interrupt();
}

void IoDevice::Loop(const std::shared_ptr<Run>& run) {
  if (std::shared_ptr<Run> previous = std::move(run->previous)) {
    LockGuard ended(previous->ended_mutex);
    previous->ended_changed.Wait(previous->ended_mutex,
                                 [&]() REQUIRES(previous->ended_mutex) { return previous->ended; });
  }
  CycleScratch scratch(shape_);
  for (uint64_t cycle = 0;; ++cycle) {
    run->pacer->AwaitNextCycle(run->stop);
    if (run->stop.load()) break;
    Cycle(*run, cycle, scratch);
  }
  {
    LockGuard ended(run->ended_mutex);
    run->ended = true;
  }
  run->ended_changed.NotifyAll();
}

void IoDevice::Cycle(Run& run, uint64_t cycle, CycleScratch& scratch) {
  if (endpoint_->Stalled()) return;
  const uint32_t frames = shape_.buffer_frames;
  const uint32_t in_channels = shape_.input ? shape_.input->channels : 0;
  const uint32_t out_channels = shape_.output ? shape_.output->channels : 0;
  // The cycles follow the device's clock (its output's rate when it has one); an input at another
  // rate delivers its own rate's worth of frames per cycle, so it runs at the rate it reports.
  const double input_rate = shape_.input ? shape_.input->rate : shape_.rate;
  const auto input_end = [&](uint64_t c) {
    return static_cast<uint64_t>(
        std::floor(static_cast<double>(c) * frames * input_rate / shape_.rate));
  };
  const auto in_frames = static_cast<uint32_t>(input_end(cycle + 1) - input_end(cycle));
  CycleBuffers& input = scratch.input;
  CycleBuffers& output = scratch.output;
  input.Prepare(in_frames);
  output.Prepare(frames);
  if (in_channels > 0) {
    scratch.interleaved.assign(static_cast<size_t>(in_frames) * in_channels, 0.0f);
    endpoint_->FillInput(scratch.interleaved.data(), in_frames, in_channels, input_rate);
    input.FromInterleaved(scratch.interleaved.data(), in_frames, in_channels);
  }

  // Endpoints time their audio in nanoseconds; the stamps carry host ticks.
  const uint64_t now_ns = MonotonicNs();
  uint64_t input_ns = now_ns;
  uint64_t output_ns = now_ns;
  if (!endpoint_->CycleHostTimes(&input_ns, &output_ns)) input_ns = output_ns = now_ns;
  const double sample = static_cast<double>(cycle) * frames;
  const AudioTimeStamp now = Stamp(sample, HostTicksFromNs(now_ns));
  const AudioTimeStamp input_time = Stamp(sample - frames, HostTicksFromNs(input_ns));
  const AudioTimeStamp output_time = Stamp(sample + frames, HostTicksFromNs(output_ns));
  {
    LockGuard lock(mutex_);
    if (run.stop.load()) return;
    run.calls.clear();
    for (const auto& p : procs_)
      if (p->started.load()) run.calls.push_back(p);
  }
  // An IOProc may create, destroy, start and stop IOProcs: one destroyed or stopped earlier in
  // this cycle (or by another thread meanwhile) is skipped.
  for (const std::shared_ptr<Proc>& call : run.calls) {
    if (run.stop.load()) return;  // an IOProc stopped the device
    Call(*call, now, input, input_time, output, output_time);
  }
  if (run.stop.load()) return;
  if (out_channels > 0) {
    scratch.interleaved.resize(static_cast<size_t>(frames) * out_channels);
    output.ToInterleaved(scratch.interleaved.data(), frames, out_channels);
    endpoint_->TakeOutput(scratch.interleaved.data(), frames, out_channels, shape_.rate);
  }
}

void IoDevice::Call(const Proc& proc, const AudioTimeStamp& now, CycleBuffers& input,
                    const AudioTimeStamp& input_time, CycleBuffers& output,
                    const AudioTimeStamp& output_time) {
  in_flight_.store(proc.id);
  if (!proc.started.load()) {
    EndCall();
    return;
  }
  const IoDevice* outer = t_calling;
  t_calling = this;
  proc.proc(device_, &now, shape_.missing_input ? nullptr : input.list(), &input_time,
            output.list(), &output_time, proc.client_data);
  t_calling = outer;
  EndCall();
}

void IoDevice::EndCall() {
  in_flight_.store(nullptr);
  if (waiters_.load() == 0) return;
  // Taken so the wake-up cannot fall between a waiter's check and its sleep.
  { LockGuard lock(mutex_); }
  call_ended_.NotifyAll();
}

}  // namespace kestrune::platform
