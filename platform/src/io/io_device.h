// A device's IO: its IOProcs, and the stand-in audio thread that calls the started ones once per
// cycle, each cycle when its pacer says it is due.
#pragma once

#include <CoreAudio/AudioHardware.h>

#include <atomic>
#include <memory>
#include <vector>

#include "io/cycle_buffers.h"
#include "io/io_endpoint.h"
#include "io/io_pacer.h"
#include "io/io_shape.h"
#include "kestrune_common/annotated_mutex.h"

namespace kestrune::platform {

// No lock of the device is held while an IOProc runs: a cycle takes a snapshot of the started
// IOProcs under the device's lock (its only lock), marks each in flight and then checks that it is
// still started right before its call, and the calls that must not return while an IOProc runs
// (Stop, DestroyProc, Shutdown) clear its started flag and then wait for that mark to clear,
// unless they are made from that very call. The mark and the flag are atomics, so a cycle takes
// the lock again only to wake such a waiter.
//
// Always owned by a shared_ptr: a running audio thread holds a reference, so the device outlives
// it even when an IOProc destroys the device's owner from inside its call.
class IoDevice : public std::enable_shared_from_this<IoDevice> {
 public:
  // `pacers` makes the pacer of each run of the audio thread.
  IoDevice(AudioObjectID device, IoShape shape, std::unique_ptr<IoEndpoint> endpoint,
           IoPacerFactory pacers = ClockPacer::Factory());
  ~IoDevice();
  // Removes every IOProc and stops the device. Once it returns no IOProc runs any more; from an
  // IOProc of this device, the audio thread ends after that call.
  void Shutdown();
  IoDevice(const IoDevice&) = delete;
  IoDevice& operator=(const IoDevice&) = delete;

  OSStatus CreateProc(AudioDeviceIOProc proc, void* client_data, AudioDeviceIOProcID* out_id);
  // Once it returns, the IOProc is not running (unless the caller is that IOProc itself).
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
    Proc(AudioDeviceIOProcID proc_id, AudioDeviceIOProc call, void* data)
        : id(proc_id), proc(call), client_data(data) {}
    const AudioDeviceIOProcID id;
    const AudioDeviceIOProc proc;
    void* const client_data;
    std::atomic<bool> started{false};  // written under mutex_; cleared for good when destroyed
  };
  // One run of an audio thread (a thread of its own, detached), from its start to its stop. Each
  // has its own stop flag: a thread still finishing its last cycle while a successor starts must
  // not be revived by the successor's flag.
  struct Run {
    std::shared_ptr<IoPacer> pacer;
    std::atomic<bool> stop{false};
    // The run before this one; it has ended before this one's first cycle, so the cycles of two
    // runs never overlap.
    std::shared_ptr<Run> previous;
    std::vector<std::shared_ptr<Proc>> calls;  // this cycle's started IOProcs (its thread only)
    Mutex ended_mutex;
    CondVar ended_changed;
    bool ended GUARDED_BY(ended_mutex) = false;
  };
  // What a run's cycles fill and hand over (its thread only): laid out again each cycle, allocated
  // once.
  struct CycleScratch {
    explicit CycleScratch(const IoShape& shape) : input(shape.input), output(shape.output) {}
    CycleBuffers input;
    CycleBuffers output;
    std::vector<float> interleaved;
  };

  std::vector<std::shared_ptr<Proc>>::iterator FindProc(AudioDeviceIOProcID id) REQUIRES(mutex_);
  // Whether the caller is an IOProc call of this device.
  bool CalledFromIoProc() const;
  // Waits until no call of `id` (null: of any IOProc) is in progress, unless the caller is it.
  void AwaitCallLocked(AudioDeviceIOProcID id) REQUIRES(mutex_);
  // Starts or stops the audio thread as the IOProcs now need; lets mutex_ go while it waits for
  // a run to end.
  void UpdateThread() REQUIRES(mutex_);
  static void StopRun(Run& run);
  void Loop(const std::shared_ptr<Run>& run);
  void Cycle(Run& run, uint64_t cycle, CycleScratch& scratch);
  // Calls one IOProc of this cycle, unless it was stopped or destroyed since the snapshot.
  void Call(const Proc& proc, const AudioTimeStamp& now, CycleBuffers& input,
            const AudioTimeStamp& input_time, CycleBuffers& output,
            const AudioTimeStamp& output_time);
  // Clears the in-flight mark and wakes whoever waits for it.
  void EndCall();

  const AudioObjectID device_;
  const IoShape shape_;
  std::unique_ptr<IoEndpoint> endpoint_;
  const IoPacerFactory pacers_;

  // Guards procs_, device_started_ and run_; never held while an IOProc or the endpoint's audio
  // calls run, nor while waiting for a run or a call to end.
  Mutex mutex_;
  CondVar call_ended_;  // in_flight_ cleared
  std::vector<std::shared_ptr<Proc>> procs_ GUARDED_BY(mutex_);
  bool device_started_ GUARDED_BY(mutex_) = false;
  std::shared_ptr<Run> run_ GUARDED_BY(mutex_);  // the latest run, running or not
  // The IOProc whose call is in progress or about to be made (one run makes calls at a time),
  // and how many callers wait for it to end.
  std::atomic<AudioDeviceIOProcID> in_flight_{nullptr};
  std::atomic<int> waiters_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> in_use_{false};
  std::atomic<int> claims_{0};
};

}  // namespace kestrune::platform
