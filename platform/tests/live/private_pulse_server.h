// A private sound server for tests: a server of the test's own (its kinds, devices and what they
// do: private_pulse_daemon.h) in a temporary folder of its own, both gone with the fixture. The
// kind is the one KESTRUNE_TEST_SOUND_SERVER names ("pulseaudio", the default, or "pipewire"):
// ctest runs every live test once on each.
// A null sink renders in long blocks until someone listens closely; the live layer's streams make
// it start again from now, but tests still wait for a stream's first cycle before timing anything.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "private_pulse_daemon.h"

namespace kestrune::testing {

class PrivatePulseServer {
 public:
  // Starts the daemon and waits (bounded) until its socket answers; throws std::runtime_error with
  // the daemon's last log lines when it does not come up. Start it from a thread that outlives it:
  // the daemon dies with the thread that started it (parent-death signal), so a crashed test leaves
  // nothing behind.
  PrivatePulseServer();
  // A server of these options, whatever the environment names.
  explicit PrivatePulseServer(pulse::ServerOptions options);
  ~PrivatePulseServer();
  PrivatePulseServer(const PrivatePulseServer&) = delete;
  PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

  // "unix:<folder>/native": pass it explicitly to every client.
  const std::string& server() const { return daemon_->server(); }
  pulse::ServerKind kind() const { return daemon_->kind(); }
  // The temporary folder that holds it, removed with the fixture.
  const std::string& folder() const { return folder_; }
  // The process serving the protocol; pids(): every process of the server.
  pid_t pid() const { return daemon_->pid(); }
  std::vector<pid_t> pids() const { return daemon_->pids(); }
  // Kills the server at once (SIGKILL) and reaps it, as a crash would; idempotent.
  void kill();
  // Kills it and starts it again on the same socket with the same devices.
  void restart() { daemon_->Restart(); }
  // The daemon's log so far (for failure messages).
  std::string log() const;

 private:
  std::string folder_;
  std::unique_ptr<pulse::PrivatePulseDaemon> daemon_;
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

// The kind KESTRUNE_TEST_SOUND_SERVER names; throws std::runtime_error for an unknown name.
pulse::ServerKind TestServerKind();

// Runs a command to its end (bounded by `timeoutSeconds`, then stopped: SIGTERM, later SIGKILL) and
// returns its standard output; `status` receives the exit status (-1 when killed or signalled).
std::string runCommand(const std::vector<std::string>& argv, int* status = nullptr,
                       int timeoutSeconds = 10);

}  // namespace kestrune::testing
