// A private sound server for tests: a PulseAudio daemon of the test's own, in a folder of its own,
// reachable only through the server string it hands out. Nothing of the machine's configuration,
// session bus or running servers is read or touched.
//
// The daemon holds a null sink "speakers", a mono source "mic" remapped from the speakers' monitor
// (what plays on the speakers reaches the microphone sample for sample after the server's
// buffering: the echo path), and a null sink "room" that the microphone does not hear. "speakers"
// and "mic" carry device.bus=pci so that they count as hardware; "room" has no bus (virtual).
//
// A null sink that nobody listens to closely renders in blocks of up to two seconds, so the first
// audio of a new stream on it (or on the microphone) can take that long; after that it comes at
// the stream's own buffer size. Tests wait for a stream's first cycle before timing anything.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestrune::testing {

class PrivatePulseServer {
 public:
  // Starts the daemon and waits (bounded) until its socket answers; throws std::runtime_error with
  // the daemon's last log lines when it does not come up. Start it from a thread that outlives it:
  // the daemon dies with the thread that started it (parent-death signal), so a crashed test leaves
  // nothing behind.
  PrivatePulseServer();
  ~PrivatePulseServer();
  PrivatePulseServer(const PrivatePulseServer&) = delete;
  PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

  // "unix:<folder>/native": pass it explicitly to every client.
  const std::string& server() const { return server_; }
  pid_t pid() const { return pid_; }
  // Kills the daemon at once (SIGKILL) and reaps it, as a crash would; idempotent.
  void kill();
  // The daemon's log so far (for failure messages).
  std::string log() const;

 private:
  std::string folder_;
  std::string server_;
  pid_t pid_ = -1;
};

// A child process (pactl, pacat, ...) in a process group of its own that dies with the thread that
// started it and is killed and reaped when this object goes.
class ChildProcess {
 public:
  // Standard input and output from and to files when named.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& stdinFile = {},
                        const std::string& stdoutFile = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  pid_t pid() const { return pid_; }
  // Waits for the exit and returns the exit status (-1 for a signal).
  int wait();

 private:
  pid_t pid_ = -1;
};

// Runs a command to its end (bounded by `timeoutSeconds`, then stopped: SIGTERM, later SIGKILL) and
// returns its standard output; `status` receives the exit status (-1 when killed or signalled).
std::string runCommand(const std::vector<std::string>& argv, int* status = nullptr,
                       int timeoutSeconds = 10);

}  // namespace kestrune::testing
