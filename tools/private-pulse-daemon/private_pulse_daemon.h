// A PulseAudio daemon of a program's own, in a folder the program hands it, reachable only through
// the server string it hands out. Nothing of the machine's configuration, session bus or running
// servers is read or touched.
//
// The daemon holds a null sink "speakers", a mono source "mic" remapped from the speakers' monitor
// (what plays on the speakers reaches the microphone sample for sample after the server's
// buffering: the echo path), and a null sink "room" that the microphone does not hear. "speakers"
// and "mic" carry device.bus=pci so that they count as hardware; "room" has no bus (virtual).
//
// A null sink that nobody listens to closely renders in blocks of up to two seconds, and a new
// stream asking for less gets nothing from it (or from the microphone) until that block has
// played: up to two seconds for a client such as parec. The live layer's own streams make such a
// sink start again from now (live/sink_catch_up.h), so theirs comes at once.
#pragma once

#include <sys/types.h>

#include <string>

namespace kestrune::pulse {

class PrivatePulseDaemon {
 public:
  // Starts the daemon in `folder` (an empty folder, its path short enough for a socket's: under
  // about 90 characters) and waits (bounded) until its socket answers; throws std::runtime_error
  // with the daemon's log when it does not come up. The daemon leads a process group of its own and
  // dies with the thread that started it (parent-death signal), so start it from a thread that
  // outlives it: a crashed program leaves no daemon behind. The folder stays the caller's.
  explicit PrivatePulseDaemon(const std::string& folder);
  // Stops the daemon.
  ~PrivatePulseDaemon();
  PrivatePulseDaemon(const PrivatePulseDaemon&) = delete;
  PrivatePulseDaemon& operator=(const PrivatePulseDaemon&) = delete;

  // "unix:<folder>/native": pass it explicitly to every client.
  const std::string& server() const { return server_; }
  pid_t pid() const { return pid_; }
  // Asks the daemon to end (SIGTERM), kills it when it has not within two seconds, and reaps it;
  // idempotent.
  void Stop();
  // Kills the daemon at once (SIGKILL) and reaps it, as a crash would; idempotent.
  void Kill();
  // The daemon's log so far.
  std::string Log() const;

 private:
  std::string folder_;
  std::string server_;
  pid_t pid_ = -1;
};

}  // namespace kestrune::pulse
