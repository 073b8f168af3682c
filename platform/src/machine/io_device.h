// A device's IO: its IOProcs, and the stand-in audio thread that calls the started ones once per
// cycle, paced by the monotonic clock (buffer frames / sample rate per cycle).
#pragma once

#include <CoreAudio/AudioHardware.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "machine/world.h"

namespace kestrune::platform {

// What feeds a device's input and takes its output, one cycle at a time. Called on the audio
// thread only.
class IoEndpoint {
 public:
  virtual ~IoEndpoint() = default;
  // Fills `frames` interleaved frames of `channels` channels (zeroed on entry).
  virtual void FillInput(float* interleaved, uint32_t frames, uint32_t channels, double rate) = 0;
  // Receives what the IOProcs wrote to the output.
  virtual void TakeOutput(const float* interleaved, uint32_t frames, uint32_t channels,
                          double rate) = 0;
  // Whether the device delivers nothing now: its cycles pass without IOProc calls and are lost.
  virtual bool Stalled() { return false; }
  // The device starts or stops running.
  virtual void Started() {}
  virtual void Stopped() {}
};

struct IoShape {
  double rate = 48000.0;
  uint32_t buffer_frames = 480;
  std::optional<StreamSpec> input;
  std::optional<StreamSpec> output;
  bool missing_input = false;  // IOProcs get a null input buffer list (a fault switch)
  bool operator==(const IoShape& other) const = default;
};

// Always owned by a shared_ptr: a running audio thread holds a reference, so the device outlives
// it even when an IOProc destroys the device's owner from inside its call.
class IoDevice : public std::enable_shared_from_this<IoDevice> {
 public:
  IoDevice(AudioObjectID device, IoShape shape, std::unique_ptr<IoEndpoint> endpoint);
  ~IoDevice();
  // Removes every IOProc and stops the device. Once it returns no IOProc runs any more; from an
  // IOProc of this device, the audio thread ends after that call.
  void Shutdown();
  IoDevice(const IoDevice&) = delete;
  IoDevice& operator=(const IoDevice&) = delete;

  OSStatus CreateProc(AudioDeviceIOProc proc, void* client_data, AudioDeviceIOProcID* out_id);
  OSStatus DestroyProc(AudioDeviceIOProcID id);
  // A null id starts or stops the device itself without any IOProc.
  OSStatus Start(AudioDeviceIOProcID id);
  // Once it returns, the IOProc is not running and will not be called again (unless the
  // caller is that IOProc itself).
  OSStatus Stop(AudioDeviceIOProcID id);
  bool IsRunning();
  // Whether any IOProc exists or the device was started; never waits for a running cycle, so the
  // machine may ask while holding its own lock.
  bool HasProcs() const { return in_use_.load() || claims_.load() > 0; }
  // A caller that fetched the device to create or start an IOProc on it holds a claim until that
  // call is made, so the machine does not replace the idle device under it.
  void Claim() { claims_.fetch_add(1); }
  void Unclaim() { claims_.fetch_sub(1); }
  const IoShape& shape() const { return shape_; }

 private:
  struct Proc {
    AudioDeviceIOProcID id;
    AudioDeviceIOProc proc;
    void* client_data;
    bool started;
  };
  using StopToken = std::shared_ptr<std::atomic<bool>>;
  std::vector<Proc>::iterator FindProc(AudioDeviceIOProcID id);  // under mutex_
  void UpdateThread(std::unique_lock<std::recursive_mutex>& lock);
  void SignalStop();
  void Run(StopToken stop);
  void Cycle(uint64_t cycle, const std::atomic<bool>& stop);

  const AudioObjectID device_;
  const IoShape shape_;
  std::unique_ptr<IoEndpoint> endpoint_;

  // Guards procs_ and device_started_, and is held through the IOProc calls of a cycle, so
  // Stop waits for a running cycle. Recursive: an IOProc may call Start/Stop itself.
  std::recursive_mutex mutex_;
  std::vector<Proc> procs_;
  bool device_started_ = false;
  std::thread thread_;
  // Each audio thread has its own stop flag: a thread that is still finishing its last cycle
  // while a new one starts must not be revived by the new thread's flag.
  StopToken stop_ = std::make_shared<std::atomic<bool>>(false);
  // Held through a whole cycle, so the last cycle of an ending thread never overlaps the first
  // of its successor. Taken only by audio threads, never while holding mutex_.
  std::mutex cycle_mutex_;
  // Wakes an audio thread waiting for its next cycle when its stop flag is set, so a stop never
  // waits out a whole buffer period.
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  std::atomic<bool> running_{false};
  std::atomic<bool> in_use_{false};
  std::atomic<int> claims_{0};
};

}  // namespace kestrune::platform
