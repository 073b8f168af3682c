// A live world: the machine bound to a sound server, with the settings every machine takes.
#pragma once

#include <string>

#include "objects/machine_settings.h"

namespace kestrune::platform {

struct LiveWorld : MachineSettings {
  // The server string of the sound server whose devices, defaults, playing processes and running
  // applications the machine reports ("" = the server libpulse finds by itself).
  std::string sound_server;
  // The program the world expects to serve it ("soundServer.program": "pulseaudio" or
  // "pipewire"); "" for any.
  std::string sound_server_program;
};

// A live world names no files: the server supplies everything.
inline std::string LoadWorldFiles(LiveWorld&) {
  return "";
}

}  // namespace kestrune::platform
