// Which program serves the PulseAudio protocol, and whether the live machine can stand on it.
// PipeWire's PulseAudio server calls itself "PulseAudio (on PipeWire 0.3.65)"; without its session
// manager it names no default devices ("@DEFAULT_SINK@", "@DEFAULT_SOURCE@") and links no stream
// to a device, so a stream would wait for audio forever.
#pragma once

#include <string>

#include "facts.h"

namespace kestrune::platform::live {

enum class ServerProgram { kPulseAudio, kPipeWire };

ServerProgram ProgramOf(const Snapshot& snapshot);
// "pulseaudio", "pipewire": the names a world's "soundServer.program" takes.
const char* NameOf(ServerProgram program);

// Why the machine cannot stand on the server `server` whose first facts are `snapshot`, in one
// line; "" when it can. `expected` is the program the world expects ("" for any).
std::string ServerUnusable(const std::string& server, const Snapshot& snapshot,
                           const std::string& expected);

}  // namespace kestrune::platform::live
