// Process taps, aggregate devices and IO on the simulated machine.
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <utility>

#include "cf/cf_types.h"
#include "common/private_files.h"
#include "faults/fault_switches.h"
#include "io/stall_switch.h"
#include "objects/hosted_objects.h"
#include "process/host_clock.h"
#include "process/process_alive.h"
#include "simulated/acoustics.h"
#include "simulated/signal_source.h"
#include "simulated/simulated_machine.h"

namespace kestrune::platform {
namespace {

void SpreadMono(const std::vector<float>& mono, float* interleaved, uint32_t frames,
                uint32_t channels) {
  for (uint32_t f = 0; f < frames; ++f)
    for (uint32_t c = 0; c < channels; ++c) interleaved[f * channels + c] = mono[f];
}

// The signals of a changing set of processes, each kept playing from where it was. Two lists
// swapped each cycle, so a cycle allocates only for a process it has not played before.
class ProcessMix {
 public:
  void MixInto(const SimulatedMachine::IoSnapshot::Sources& sources, float* mono, uint32_t frames,
               double rate) {
    next_.clear();
    for (const auto& source : sources) {
      const auto& [pid, spec] = source;
      auto found = std::find_if(playing_.begin(), playing_.end(), [&](const Playing& playing) {
        return playing.source && playing.pid == source.first && playing.spec == source.second;
      });
      if (found != playing_.end()) {
        next_.push_back(std::move(*found));
      } else {
        next_.push_back(Playing{pid, spec, MakeSignalSource(spec)});
      }
      next_.back().source->MixInto(mono, frames, rate);
    }
    playing_.swap(next_);
  }

 private:
  struct Playing {
    pid_t pid = 0;
    SignalSpec spec;
    std::unique_ptr<SignalSource> source;
  };
  std::vector<Playing> playing_;
  std::vector<Playing> next_;  // the last cycle's leftovers until the next one
};

// A physical device: its input hears the world's signal for it and the echo of an output device;
// its output is kept for the echoes microphones hear and may be recorded to a WAV file.
//
// What a run needs is made by the thread that starts the device (the history's ring, the
// recording's file), so a cycle does no file work and allocates nothing once the world is steady.
class DeviceEndpoint final : public IoEndpoint {
 public:
  DeviceEndpoint(SimulatedMachine* machine, std::string uid, std::string record, double rate,
                 uint32_t output_channels)
      : machine_(machine),
        uid_(std::move(uid)),
        record_(std::move(record)),
        history_(HistoryOf(uid_)),
        rate_(rate),
        output_channels_(output_channels) {}
  ~DeviceEndpoint() override { Stopped(); }

  // Called by the starting thread, possibly while the last cycle of the previous run is still
  // ending; the new run's bookkeeping is therefore done by its own first cycle, which takes the
  // file opened here.
  void Started() override {
    history_->Reserve(rate_);
    CloseFile(retired_file_.exchange(nullptr));
    CloseFile(opened_file_.exchange(OpenRecording()));
    new_run_ = true;
  }
  // Called once no cycle runs, or from an IOProc of the cycle that will take no more output.
  void Stopped() override {
    CloseFile(std::exchange(file_, nullptr));
    CloseFile(opened_file_.exchange(nullptr));
    CloseFile(retired_file_.exchange(nullptr));
  }
  bool Stalled() override { return stall_.On(); }

  void FillInput(float* interleaved, uint32_t frames, uint32_t channels, double rate) override {
    BeginRunIfNew();
    static const SignalSpec kSilence;
    const std::shared_ptr<const SimulatedMachine::IoSnapshot> snapshot =
        machine_->CurrentIoSnapshot();
    const DeviceSpec* device = snapshot->Device(uid_);
    const SignalSpec& spec = device != nullptr ? device->signal : kSilence;
    if (!source_ || !(spec == spec_)) {
      source_ = MakeSignalSource(spec);
      spec_ = spec;
    }
    mono_.assign(frames, 0.0f);
    source_->MixInto(mono_.data(), frames, rate);
    if (const EchoSpec* echo = device != nullptr && device->echo ? &*device->echo : nullptr) {
      // The cycle heard the frames just before now; place them on the output's clock.
      const OutputHistory& from = EchoHistory(echo->from);
      const double heard_ns = static_cast<double>(start_ns_) + input_frames_ * 1e9 / rate;
      const double first = (heard_ns - static_cast<double>(from.StartNs())) * from.Rate() / 1e9 -
                           frames * from.Rate() / rate;
      echo_path_.Mix(*echo, from, first, rate, frames, mono_.data());
    }
    input_frames_ += frames;
    SpreadMono(mono_, interleaved, frames, channels);
  }

  void TakeOutput(const float* interleaved, uint32_t frames, uint32_t channels,
                  double rate) override {
    BeginRunIfNew();
    history_->Append(interleaved, frames, channels);
    if (file_ == nullptr) return;
    // The device plays what its IOProcs wrote and what the world's processes play to it, less
    // the processes a muting tap holds back.
    mixed_.assign(interleaved, interleaved + static_cast<size_t>(frames) * channels);
    mono_.assign(frames, 0.0f);
    processes_.MixInto(machine_->CurrentIoSnapshot()->AudibleOn(uid_), mono_.data(), frames, rate);
    for (uint32_t f = 0; f < frames; ++f)
      for (uint32_t c = 0; c < channels; ++c) mixed_[f * channels + c] += mono_[f];
    sf_writef_float(file_, mixed_.data(), frames);
  }

 private:
  void BeginRunIfNew() {
    if (!new_run_.exchange(false)) return;
    start_ns_ = MonotonicNs();
    input_frames_ = 0;
    history_->Restart(rate_, start_ns_);
    // The previous run's file is closed by the next start or stop, not here.
    CloseFile(retired_file_.exchange(std::exchange(file_, opened_file_.exchange(nullptr))));
  }

  // The recording, written afresh by each run; null when there is none or it cannot be written
  // (reported once).
  SNDFILE* OpenRecording() {
    if (record_.empty() || output_channels_ == 0 || record_failed_) return nullptr;
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate_);
    info.channels = static_cast<int>(output_channels_);
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = OpenSoundFile(record_, SFM_WRITE, &info);
    if (file == nullptr) {
      record_failed_ = true;
      std::fprintf(stderr, "kestrune-platform: cannot write WAV file %s: %s\n", record_.c_str(),
                   sf_strerror(nullptr));
    }
    return file;
  }
  static void CloseFile(SNDFILE* file) {
    if (file != nullptr) sf_close(file);
  }

  // The history an echo comes from, looked up in the registry only when the echo's source
  // changed.
  const OutputHistory& EchoHistory(const std::string& from) {
    if (!echo_history_ || from != echo_from_) {
      echo_history_ = HistoryOf(from);
      echo_from_ = from;
    }
    return *echo_history_;
  }

  SimulatedMachine* machine_;
  const std::string uid_;
  const std::string record_;
  const std::shared_ptr<OutputHistory> history_;
  const double rate_;
  const uint32_t output_channels_;
  bool record_failed_ = false;  // starting and stopping threads (under the device's lock)
  // Opened by a start for the next run's first cycle; the file a run's first cycle replaced,
  // left for the next start or stop to close.
  std::atomic<SNDFILE*> opened_file_{nullptr};
  std::atomic<SNDFILE*> retired_file_{nullptr};
  std::atomic<bool> new_run_{false};
  // The audio threads only (one cycle at a time).
  SNDFILE* file_ = nullptr;
  uint64_t start_ns_ = 0;
  int64_t input_frames_ = 0;
  SignalSpec spec_;
  std::unique_ptr<SignalSource> source_;
  std::vector<float> mono_;
  std::string echo_from_;
  std::shared_ptr<OutputHistory> echo_history_;
  EchoPath echo_path_;
  ProcessMix processes_;
  std::vector<float> mixed_;
  StallSwitch stall_;
};

// An aggregate device around a tap: its input is the mix of what the tapped processes play.
class TapEndpoint final : public IoEndpoint {
 public:
  TapEndpoint(SimulatedMachine* machine, AudioObjectID tap) : machine_(machine), tap_(tap) {}

  void FillInput(float* interleaved, uint32_t frames, uint32_t channels, double rate) override {
    mono_.assign(frames, 0.0f);
    processes_.MixInto(machine_->CurrentIoSnapshot()->TappedBy(tap_), mono_.data(), frames, rate);
    SpreadMono(mono_, interleaved, frames, channels);
  }

  void TakeOutput(const float*, uint32_t, uint32_t, double) override {}
  bool Stalled() override { return stall_.On(); }

 private:
  SimulatedMachine* machine_;
  AudioObjectID tap_;
  StallSwitch stall_;
  ProcessMix processes_;
  std::vector<float> mono_;
};

}  // namespace

bool SimulatedMachine::ProcessListedLocked(pid_t pid) {
  AudioObjectID known = model_.table().KnownProcessId(pid);
  const std::vector<AudioObjectID>& alive = published_.processes;
  return known != 0 && std::find(alive.begin(), alive.end(), known) != alive.end();
}

bool SimulatedMachine::TapTakesLocked(const TapRecord& tap, const ProcessSpec& process) {
  const std::string& plays_to = process.output.empty() ? world_->default_output : process.output;
  return TapTakes(tap, plays_to == tap.device_uid, model_.table().ProcessId(process.pid));
}

void SimulatedMachine::RebuildIoSnapshotLocked() {
  auto snapshot = std::make_shared<IoSnapshot>();
  snapshot->world = world_;
  const std::map<AudioObjectID, TapRecord>& taps = model_.taps();
  if (world_) {
    // Liveness as of the watcher's latest pass: an audio thread makes no system call for it.
    for (const ProcessSpec& process : world_->processes) {
      if (!ProcessListedLocked(process.pid)) continue;
      const std::string& plays_to =
          process.output.empty() ? world_->default_output : process.output;
      // Muted and muted-when-tapped taps both hold the process back while they exist.
      bool muted = std::any_of(taps.begin(), taps.end(), [&](const auto& entry) REQUIRES(mutex_) {
        return entry.second.mute != 0 && TapTakesLocked(entry.second, process);
      });
      if (!muted) snapshot->audible[plays_to].emplace_back(process.pid, process.plays);
    }
    for (const auto& [id, tap] : taps) {
      IoSnapshot::Sources& sources = snapshot->tapped[id];
      for (const ProcessSpec& process : world_->processes)
        if (ProcessListedLocked(process.pid) && TapTakesLocked(tap, process))
          sources.emplace_back(process.pid, process.plays);
    }
  }
  std::shared_ptr<const IoSnapshot> made = std::move(snapshot);
  LockGuard slot(io_snapshot_mutex_);
  io_snapshot_.swap(made);
}

std::shared_ptr<const SimulatedMachine::IoSnapshot> SimulatedMachine::CurrentIoSnapshot() const {
  LockGuard slot(io_snapshot_mutex_);
  return io_snapshot_;
}

const DeviceSpec* SimulatedMachine::IoSnapshot::Device(const std::string& uid) const {
  return world ? world->FindDevice(uid) : nullptr;
}

const SimulatedMachine::IoSnapshot::Sources& SimulatedMachine::IoSnapshot::AudibleOn(
    const std::string& device_uid) const {
  static const Sources kNone;
  auto found = audible.find(device_uid);
  return found != audible.end() ? found->second : kNone;
}

const SimulatedMachine::IoSnapshot::Sources& SimulatedMachine::IoSnapshot::TappedBy(
    AudioObjectID tap) const {
  static const Sources kNone;
  auto found = tapped.find(tap);
  return found != tapped.end() ? found->second : kNone;
}

std::shared_ptr<IoDevice> SimulatedMachine::IoDeviceFor(AudioObjectID device, OSStatus* status) {
  LockGuard lock(mutex_);
  *status = kAudioHardwareNoError;
  if (!world_) {
    *status = kAudioHardwareNotRunningError;
    return nullptr;
  }
  std::optional<ObjectRef> ref = model_.ResolveLocked(device);
  if (!ref) {
    *status = kAudioHardwareBadObjectError;
    return nullptr;
  }
  IoShape shape;
  std::unique_ptr<IoEndpoint> endpoint;
  if (ref->kind == ObjectRef::Kind::kDevice) {
    const DeviceSpec* spec = world_->FindDevice(ref->uid);
    shape.input = spec->input;
    shape.output = spec->output;
    shape.rate = spec->output ? spec->output->rate : spec->input->rate;
    shape.buffer_frames = spec->buffer_frames;
    endpoint = std::make_unique<DeviceEndpoint>(this, spec->uid, spec->record, shape.rate,
                                                shape.output ? shape.output->channels : 0);
  } else if (ref->kind == ObjectRef::Kind::kAggregate) {
    const AggregateRecord& aggregate = model_.aggregates()[device];
    auto tap = model_.taps().find(aggregate.tap);
    std::optional<StreamSpec> format;
    if (tap != model_.taps().end()) format = model_.TapFormatOf(tap->second);
    if (!format) {
      *status = kAudioHardwareBadDeviceError;
      return nullptr;
    }
    shape.input = format;
    shape.rate = format->rate;
    shape.buffer_frames = model_.TapBufferFramesOf(tap->second);
    endpoint = std::make_unique<TapEndpoint>(this, aggregate.tap);
  } else {
    *status = kAudioHardwareBadDeviceError;
    return nullptr;
  }
  shape.missing_input = faults_.Check("ioMissingInput").has_value();
  return ClaimIoDeviceLocked(device, shape, [&] {
    return std::make_shared<IoDevice>(device, shape, std::move(endpoint));
  });
}

}  // namespace kestrune::platform
