// The machine the demo runs on. Simulated: speakers, a microphone that hears a talker and the
// speakers' echo, the virtual microphone hosted from the driver bundle, and, as the demo goes on,
// a music player, the host application's own sound and an outside application reading the
// virtual microphone. Live: a sound server, where those are real devices and processes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace kestrune::demo {

struct DemoWorld {
  std::string dir;            // the folder of the world file and its sounds
  std::string driver_bundle;  // the virtual microphone's bundle
  pid_t host_pid = 0;         // this program: the host application
  pid_t player_pid = 0;       // the music player; 0 while it is not running
  bool outside_reader = false;
  // A live world instead: the sound server's string ("" for the one libpulse finds by itself).
  std::optional<std::string> sound_server;

  std::string path() const { return dir + "/world.json"; }
  // Writes the world file (atomically: the helpers may be reading it).
  void Write() const;
};

}  // namespace kestrune::demo
