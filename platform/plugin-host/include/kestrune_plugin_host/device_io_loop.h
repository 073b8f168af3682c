// The clients of one hosted device and the IO thread that runs their cycles, as the audio
// server would: each cycle is placed on the device's time line by the plug-in's zero time
// stamps; playing clients are mixed into one 'rite', each reading client does its own 'read'.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrune_common/annotated_mutex.h"
#include "kestrune_plugin_host/client_audio.h"
#include "kestrune_plugin_host/plugin_bundle.h"

namespace kestrune::platform {

struct HostedClientSpec {
  UInt32 client_id = 0;
  pid_t pid = 0;
  std::optional<std::string> bundle_id;  // none: the client record carries no identifier
  bool running = true;                   // StartIO once added, StopIO before removal
  std::optional<PlaySpec> plays;
  bool reads = false;
  std::string record_path;  // WAV file receiving what it reads, written as it reads
  // Live audio, for a host that bridges clients of its own: what the client plays comes from
  // `feed` (when it has no `plays`), what it reads also goes to `read_sink`. Both are called on
  // the IO thread and may be swapped in place.
  std::shared_ptr<PlaySource> feed;
  std::shared_ptr<ReadSink> read_sink;
};

class DeviceIoLoop {
 public:
  DeviceIoLoop(const LoadedDriver& driver, AudioObjectID device, AudioObjectID input_stream,
               AudioObjectID output_stream, UInt32 buffer_frames);
  ~DeviceIoLoop();  // removes every client and stops the thread
  DeviceIoLoop(const DeviceIoLoop&) = delete;
  DeviceIoLoop& operator=(const DeviceIoLoop&) = delete;

  // Makes the device's clients those listed: new ones are added (and started), missing ones
  // stopped and removed; a changed identity re-adds, changed audio applies in place. Clients
  // that start arrive as already running ones: it returns once an IO cycle has included them
  // (waiting at most a second), so a world that lists a reader shows it reading. Returns
  // "" or the first problem: a WAV file to play that cannot be read (then nothing changes), or
  // a recording that cannot be created (that client runs unrecorded until a later call can
  // create it). A recording that met a write error is named in `unwritten` (when given) once
  // it is closed, at its client's removal or a change of its path.
  std::string SetClients(const std::vector<HostedClientSpec>& specs,
                         std::vector<std::string>* unwritten = nullptr);

  std::optional<ReadStats> Stats(UInt32 client_id) const;
  // True when every playing client plays a file that has ended (and at least one plays).
  bool PlaybackFinished() const;

 private:
  struct Client {
    HostedClientSpec spec;
    std::unique_ptr<PlaySource> source;
    ReadStats stats;
    std::unique_ptr<WavRecorder> recorder;
    CFStringRef bundle_id = nullptr;
  };

  void AddToDriver(Client& client);
  // Stops and removes the client and closes its recording; "" or the problem writing it.
  std::string RemoveFromDriver(Client& client);
  // Creates the recording of every client that wants one and has none; "" or the first problem.
  // Reads clients_ under control_mutex_ alone, which is sound (it changes only under both locks)
  // but not expressible: a field names one guard. Its body is therefore not analysed.
  std::string StartRecordings() REQUIRES(control_mutex_) NO_THREAD_SAFETY_ANALYSIS;
  void Run();
  void Cycle(Float64 cycle_start, Float64 rate);
  Float64 NominalRate() const;

  const LoadedDriver& driver_;
  const AudioObjectID device_;
  const AudioObjectID input_stream_;
  const AudioObjectID output_stream_;
  const UInt32 buffer_frames_;
  bool will_read_ = false;
  bool will_write_ = false;

  Mutex control_mutex_ ACQUIRED_BEFORE(io_mutex_);  // one SetClients at a time
  mutable Mutex io_mutex_;                          // held by the IO thread for a whole cycle
  std::vector<std::unique_ptr<Client>> clients_ GUARDED_BY(io_mutex_);
  UInt64 completed_cycles_ GUARDED_BY(io_mutex_) = 0;
  CondVar cycled_;
  std::vector<float> mix_;
  std::vector<float> input_;
  UInt64 cycle_counter_ = 0;

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kestrune::platform
