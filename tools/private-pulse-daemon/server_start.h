// What starting either kind of private server shares: its devices, waiting for sockets, and
// reading what a process wrote.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server_process.h"

namespace kestrune::pulse {

// A module and its arguments, as `load-module` takes them.
struct ServerDevice {
  const char* module;
  const char* arguments;
};

inline constexpr ServerDevice kServerDevices[] = {
    {"module-null-sink",
     R"(sink_name=speakers rate=48000 channels=2 sink_properties="device.bus=pci device.description=Speakers")"},
    {"module-remap-source",
     R"(source_name=mic master=speakers.monitor master_channel_map=front-left channels=1 channel_map=mono source_properties="device.bus=pci device.description=Microphone")"},
    {"module-null-sink",
     R"(sink_name=room rate=44100 channels=2 sink_properties="device.description=Room")"},
};
inline constexpr const char* kDefaultSink = "speakers";
inline constexpr const char* kDefaultSource = "mic";

// The whole text of the file at `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Waits (bounded by `timeout`) until the socket at `path` answers while `process` runs; throws
// std::runtime_error naming `what` when it does not.
void AwaitSocket(const std::string& path, ServerProcess& process, const char* what,
                 std::chrono::milliseconds timeout);

// The processes of a private PipeWire in `folder`, the last one its PulseAudio server, its devices
// loaded and (with the session manager) its defaults resolved; its socket is
// `folder`/run/pulse/native. Throws std::runtime_error (the processes gone) when it does not come
// up.
std::vector<std::unique_ptr<ServerProcess>> StartPipeWire(const std::string& folder,
                                                          bool session_manager,
                                                          const std::string& log);

}  // namespace kestrune::pulse
