// The echo canceller a user of the sound server would load instead of the helper's:
// module-echo-cancel between the server's microphone and a sink, with the webrtc method and every
// other argument left at its default, as a user would load it. It adds a source (what the
// microphone hears, the echo of what plays on its sink removed) and a sink (what plays there is
// the canceller's reference and goes on to the master sink).
//
// Its master sink must not be the speakers: the fixture's microphone is remapped from the
// speakers' monitor, so both masters would run on the speakers' thread, and there the module hung
// the whole server (PulseAudio 16.1: after "module-echo-cancel.c: Doing resync" no client got an
// answer again). It is loaded in front of the far sink of LoopBackFarSink instead; load that
// path first.
//
// By default its gain control turns the master microphone's own volume down (to 33 %, -28.6 dB,
// the moment it loads) and then steers it, so the microphone is no longer what it hears unaltered:
// kHeard, a second source remapped from the speakers' monitor as the microphone is, is.
//
// On PipeWire its PulseAudio server's module-echo-cancel loads libpipewire-module-echo-cancel with
// the same method; it takes no gain control argument.
#pragma once

#include <string>
#include <vector>

#include "live_voice.h"

// A second sink "far" whose monitor a loopback module carries to the speakers, resampling
// adaptively: an echo path whose delay drifts, as a device's clock against another's does.
inline void LoopBackFarSink(LiveVoice& live) {
  live.Pactl({"load-module", "module-null-sink", "sink_name=far", "rate=48000", "channels=2",
              "sink_properties='device.bus=pci device.description=Far'"});
  live.Pactl(
      {"load-module", "module-loopback", "source=far.monitor", "sink=speakers", "latency_msec=30"});
  live.Pactl({"set-default-sink", "far"});
}

class ServerCanceller {
 public:
  static constexpr const char* kSource = "ec_mic";
  static constexpr const char* kSink = "ec_out";
  static constexpr const char* kHeard = "heard";

  // Loads it on `live`'s server in front of the far sink (LoopBackFarSink); with its analog gain
  // control off when asked (the one argument a user might change).
  ServerCanceller(LiveVoice& live, bool analog_gain_control) : live_(live) {
    live.Pactl({"load-module", "module-remap-source", std::string("source_name=") + kHeard,
                "master=speakers.monitor", "master_channel_map=front-left", "channels=1",
                "channel_map=mono"});
    std::vector<std::string> args = {"load-module",
                                     "module-echo-cancel",
                                     "aec_method=webrtc",
                                     "source_master=mic",
                                     "sink_master=far",
                                     std::string("source_name=") + kSource,
                                     std::string("sink_name=") + kSink};
    if (!analog_gain_control) args.push_back("aec_args=analog_gain_control=0");
    int status = -1;
    index_ = live.Pactl(args, &status);
    if (status != 0) index_.clear();
    while (!index_.empty() && index_.back() == '\n') index_.pop_back();
  }
  ~ServerCanceller() {
    if (ok()) live_.Pactl({"unload-module", index_});
  }
  ServerCanceller(const ServerCanceller&) = delete;
  ServerCanceller& operator=(const ServerCanceller&) = delete;

  bool ok() const { return !index_.empty(); }

 private:
  LiveVoice& live_;
  std::string index_;
};
