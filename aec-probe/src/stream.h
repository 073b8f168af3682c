// One capture stream: setup of the tap, aggregate device and IOProc (or of the raw microphone),
// the stream loop, and the teardown in fixed order.
#pragma once

#include <kestrune_aec.h>
#include <kestrune_platform/tap_description.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "options.h"
#include "receive.h"
#include "sink.h"

namespace kestrune::probe {

class Stream {
 public:
  explicit Stream(Options options) : options_(options) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Builds everything up to the started device and the route watcher, then emits "media-ready".
  // Throws Failure.
  void Setup();
  // Runs until stop signal, end of standard input or (tap modes) the end of the source process.
  // Throws Failure.
  void Run();
  // Stops and releases whatever exists, in fixed order, and emits "media-closed". Returns
  // whether every teardown call made succeeded. Safe to call after a partial setup, once.
  bool Teardown();

 private:
  void SetupTap();
  void SetupRawMicrophone();
  void ChooseSources();
  // Records the accepted capture format: channels and slot size for Receive, the source rate,
  // and a rate converter when the rate is not 48 kHz. Throws "rate-converter".
  void TakeCaptureFormat(const AudioStreamBasicDescription& format);
  void StartDevice();
  void EmitLayout();

  Options options_;
  AudioObjectID output_device_ = 0;
  AudioObjectID tap_ = 0;
  AudioObjectID aggregate_ = 0;
  AudioObjectID io_device_ = 0;
  AudioDeviceIOProcID proc_ = nullptr;
  platform::TapDescription description_;
  std::vector<AudioObjectID> process_set_;
  double source_rate_ = 48000.0;
  std::unique_ptr<RateConverter> converter_;
  KestruneAecProcessor* aec_ = nullptr;
  std::unique_ptr<ReceiveState> receive_ = std::make_unique<ReceiveState>();
  std::unique_ptr<Sink> sink_;
  bool started_ = false;
  std::thread watcher_;
  std::atomic<bool> watcher_stop_{false};
  std::atomic<uint32_t> route_status_{0};
  bool torn_down_ = false;
};

// The entry function: OS version check, options, the queries or one stream. Returns the exit
// status.
int RunProbe(int argc, const char* const* argv);

}  // namespace kestrune::probe
