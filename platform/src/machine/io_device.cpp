#include "machine/io_device.h"

#include <mach/mach_time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace kestrune::platform {
namespace {

// IOProc ids are opaque handles that are never called; unique per creation.
AudioDeviceIOProcID NewProcId() {
  static std::atomic<uintptr_t> next{1};
  return reinterpret_cast<AudioDeviceIOProcID>(0x10000 + 16 * next.fetch_add(1));
}

// Buffers of one direction of a cycle, shaped by the stream's layout.
class CycleBuffers {
 public:
  CycleBuffers(const std::optional<StreamSpec>& stream, uint32_t frames) {
    const uint32_t channels = stream ? stream->channels : 0;
    const bool separate = stream && stream->layout != BufferLayout::kInterleaved;
    const uint32_t buffers = !stream ? 0 : (separate ? channels : 1);
    list_storage_.resize(offsetof(AudioBufferList, mBuffers) +
                         std::max<uint32_t>(buffers, 1) * sizeof(AudioBuffer));
    list_ = reinterpret_cast<AudioBufferList*>(list_storage_.data());
    list_->mNumberBuffers = buffers;
    samples_.assign(static_cast<size_t>(frames) * channels, 0.0f);
    for (uint32_t b = 0; b < buffers; ++b) {
      AudioBuffer& buffer = list_->mBuffers[b];
      uint32_t buffer_frames = frames;
      if (stream->layout == BufferLayout::kSeparateUneven && b > 0 && frames > 1) --buffer_frames;
      buffer.mNumberChannels = separate ? 1 : channels;
      buffer.mDataByteSize =
          static_cast<UInt32>(buffer_frames * buffer.mNumberChannels * sizeof(float));
      buffer.mData = samples_.data() + (separate ? static_cast<size_t>(b) * frames : 0);
    }
  }

  AudioBufferList* list() { return list_; }

  // Copies between the interleaved working form and the buffers' layout.
  void FromInterleaved(const std::vector<float>& interleaved, uint32_t frames, uint32_t channels) {
    if (list_->mNumberBuffers == 1 || channels <= 1) {
      std::copy(interleaved.begin(), interleaved.end(), samples_.begin());
      return;
    }
    for (uint32_t c = 0; c < channels; ++c)
      for (uint32_t f = 0; f < frames; ++f)
        samples_[static_cast<size_t>(c) * frames + f] = interleaved[f * channels + c];
  }
  void ToInterleaved(std::vector<float>& interleaved, uint32_t frames, uint32_t channels) const {
    if (list_->mNumberBuffers == 1 || channels <= 1) {
      std::copy(samples_.begin(), samples_.end(), interleaved.begin());
      return;
    }
    for (uint32_t c = 0; c < channels; ++c)
      for (uint32_t f = 0; f < frames; ++f)
        interleaved[f * channels + c] = samples_[static_cast<size_t>(c) * frames + f];
  }
  void Clear() { std::fill(samples_.begin(), samples_.end(), 0.0f); }

 private:
  std::vector<unsigned char> list_storage_;
  AudioBufferList* list_;
  std::vector<float> samples_;
};

AudioTimeStamp Stamp(double sample_time, uint64_t host_time) {
  AudioTimeStamp stamp{};
  stamp.mSampleTime = sample_time;
  stamp.mHostTime = host_time;
  stamp.mRateScalar = 1.0;
  stamp.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
  return stamp;
}

}  // namespace

IoDevice::IoDevice(AudioObjectID device, IoShape shape, std::unique_ptr<IoEndpoint> endpoint)
    : device_(device), shape_(std::move(shape)), endpoint_(std::move(endpoint)) {}

IoDevice::~IoDevice() {
  // Every audio thread holds a reference, so none is running Run now; the last one may be the
  // thread dropping that reference, which cannot join itself.
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

void IoDevice::Shutdown() {
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  procs_.clear();
  device_started_ = false;
  UpdateThread(lock);
}

std::vector<IoDevice::Proc>::iterator IoDevice::FindProc(AudioDeviceIOProcID id) {
  return std::find_if(procs_.begin(), procs_.end(), [&](const Proc& p) { return p.id == id; });
}

OSStatus IoDevice::CreateProc(AudioDeviceIOProc proc, void* client_data,
                              AudioDeviceIOProcID* out_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  AudioDeviceIOProcID id = NewProcId();
  procs_.push_back(Proc{id, proc, client_data, false});
  in_use_ = true;
  *out_id = id;
  return kAudioHardwareNoError;
}

OSStatus IoDevice::DestroyProc(AudioDeviceIOProcID id) {
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  auto found = FindProc(id);
  if (found == procs_.end()) return kAudioHardwareIllegalOperationError;
  procs_.erase(found);
  UpdateThread(lock);
  return kAudioHardwareNoError;
}

OSStatus IoDevice::Start(AudioDeviceIOProcID id) {
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  if (id == nullptr) {
    device_started_ = true;
  } else {
    auto found = FindProc(id);
    if (found == procs_.end()) return kAudioHardwareIllegalOperationError;
    found->started = true;
  }
  UpdateThread(lock);
  return kAudioHardwareNoError;
}

OSStatus IoDevice::Stop(AudioDeviceIOProcID id) {
  std::unique_lock<std::recursive_mutex> lock(mutex_);  // waits for a running cycle to finish
  if (id == nullptr) {
    device_started_ = false;
  } else {
    auto found = FindProc(id);
    if (found == procs_.end()) return kAudioHardwareIllegalOperationError;
    found->started = false;
  }
  UpdateThread(lock);
  return kAudioHardwareNoError;
}

bool IoDevice::IsRunning() {
  return running_.load();
}

void IoDevice::UpdateThread(std::unique_lock<std::recursive_mutex>& lock) {
  auto wanted = [this] {
    return device_started_ ||
           std::any_of(procs_.begin(), procs_.end(), [](const Proc& p) { return p.started; });
  };
  in_use_ = device_started_ || !procs_.empty();
  const bool on_audio_thread = std::this_thread::get_id() == thread_.get_id();
  if (thread_.joinable() && (!wanted() || stop_->load()) && !on_audio_thread) {
    // Stop (or finish stopping) the audio thread; it takes the lock once per cycle and checks
    // its flag under it, so it calls no IOProc after this.
    SignalStop();
    std::thread ending = std::move(thread_);
    lock.unlock();
    ending.join();
    lock.lock();
    // Another caller may have started a successor while the lock was released.
    if (!thread_.joinable() && running_.exchange(false)) endpoint_->Stopped();
  } else if (!wanted() && thread_.joinable()) {
    // Stopped from its own IOProc: the thread ends after this cycle and is joined later.
    SignalStop();
    if (running_.exchange(false)) endpoint_->Stopped();
    return;
  }
  if (wanted() && on_audio_thread && stop_->load()) {
    // Stopped and started again from IOProcs of one cycle: this thread simply keeps running.
    stop_->store(false);
    running_ = true;
    endpoint_->Started();
    return;
  }
  if (wanted() && !thread_.joinable()) {
    stop_ = std::make_shared<std::atomic<bool>>(false);
    running_ = true;
    endpoint_->Started();
    thread_ = std::thread([self = shared_from_this(), stop = stop_] { self->Run(stop); });
  }
}

void IoDevice::SignalStop() {
  std::lock_guard<std::mutex> wake(wake_mutex_);
  stop_->store(true);
  wake_.notify_all();
}

void IoDevice::Run(StopToken stop) {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(shape_.buffer_frames / shape_.rate));
  auto next = Clock::now();
  for (uint64_t cycle = 0; !stop->load(); ++cycle) {
    {
      std::lock_guard<std::mutex> serial(cycle_mutex_);
      if (stop->load()) break;
      Cycle(cycle, *stop);
    }
    next += period;
    auto now = Clock::now();
    if (now - next > std::chrono::seconds(1)) next = now;  // fell far behind: do not race
    std::unique_lock<std::mutex> wake(wake_mutex_);
    wake_.wait_until(wake, next, [&] { return stop->load(); });
  }
}

void IoDevice::Cycle(uint64_t cycle, const std::atomic<bool>& stop) {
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
  std::vector<float> interleaved_in(static_cast<size_t>(in_frames) * in_channels, 0.0f);
  if (in_channels > 0)
    endpoint_->FillInput(interleaved_in.data(), in_frames, in_channels, input_rate);
  CycleBuffers input(shape_.input, in_frames);
  CycleBuffers output(shape_.output, frames);
  input.FromInterleaved(interleaved_in, in_frames, in_channels);

  const uint64_t host = mach_absolute_time();
  const double sample = static_cast<double>(cycle) * frames;
  const AudioTimeStamp now = Stamp(sample, host);
  const AudioTimeStamp input_time = Stamp(sample - frames, host);
  const AudioTimeStamp output_time = Stamp(sample + frames, host);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (stop.load()) return;
    // An IOProc may create or destroy IOProcs (procs_ changes under us), so each is looked up
    // again right before its call: one destroyed or stopped earlier in this cycle is skipped.
    std::vector<AudioDeviceIOProcID> ids;
    ids.reserve(procs_.size());
    for (const Proc& p : procs_) ids.push_back(p.id);
    for (AudioDeviceIOProcID id : ids) {
      auto found = FindProc(id);
      if (found == procs_.end() || !found->started) continue;
      const Proc call = *found;
      call.proc(device_, &now, shape_.missing_input ? nullptr : input.list(), &input_time,
                output.list(), &output_time, call.client_data);
      if (stop.load()) return;  // an IOProc stopped the device
    }
  }
  if (out_channels > 0) {
    std::vector<float> interleaved_out(static_cast<size_t>(frames) * out_channels, 0.0f);
    output.ToInterleaved(interleaved_out, frames, out_channels);
    endpoint_->TakeOutput(interleaved_out.data(), frames, out_channels, shape_.rate);
  }
}

}  // namespace kestrune::platform
