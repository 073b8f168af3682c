// A private sound server speaking the PulseAudio protocol, in a folder the program hands it,
// reachable only through the server string it hands out. Nothing of the machine's configuration,
// session bus or running servers is read or touched. Two kinds:
//
// - PulseAudio: one `pulseaudio` daemon with a runtime folder and socket of its own and no session
//   bus.
// - PipeWire: `dbus-daemon` (a session bus of its own, nothing activatable on it), `pipewire`,
//   `wireplumber` (the session manager, which links streams to devices and resolves the defaults)
//   and `pipewire-pulse` (its PulseAudio server), with runtime, configuration and state folders of
//   their own and the packaged configuration only. Without the session manager the server answers
//   but links nothing and names no defaults.
//
// Either holds a null sink "speakers", a mono source "mic" remapped from the left channel of the
// speakers' monitor (what plays on the speakers reaches the microphone sample for sample after the
// server's buffering: the echo path; a downmix of both channels would not, as PipeWire mixes
// stereo down to mono 3 dB louder than PulseAudio), and a null sink "room" that the microphone does
// not hear. "speakers" and "mic" carry device.bus=pci so that they count as hardware; "room" has no
// bus (virtual). The defaults are "speakers" and "mic".
//
// A PulseAudio null sink that nobody listens to closely renders in blocks of up to two seconds, and
// a new stream asking for less gets nothing from it (or from the microphone) until that block has
// played: up to two seconds for a client such as parec. The live layer's own streams make such a
// sink start again from now (live/sink_catch_up.h), so theirs comes at once. PipeWire's null sinks
// run in the graph's short cycles.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server_process.h"

namespace kestrune::pulse {

enum class ServerKind { kPulseAudio, kPipeWire };

// "pulseaudio" and "pipewire"; nothing for any other name.
std::optional<ServerKind> ServerKindNamed(std::string_view name);
const char* NameOf(ServerKind kind);

struct ServerOptions {
  ServerKind kind = ServerKind::kPulseAudio;
  // PipeWire only: whether its session manager runs.
  bool session_manager = true;
};

class PrivatePulseDaemon {
 public:
  // Starts the server in `folder` (an empty folder, its path short enough for a socket's: under
  // about 80 characters) and waits (bounded) until it answers with its devices and defaults;
  // throws std::runtime_error with the server's log when it does not come up. Its processes lead
  // process groups of their own and die with the thread that started them (parent-death signal),
  // so start it from a thread that outlives it: a crashed program leaves no server behind. The
  // folder stays the caller's.
  explicit PrivatePulseDaemon(const std::string& folder, ServerOptions options = {});
  // Stops the server.
  ~PrivatePulseDaemon();
  PrivatePulseDaemon(const PrivatePulseDaemon&) = delete;
  PrivatePulseDaemon& operator=(const PrivatePulseDaemon&) = delete;

  // "unix:<folder>/native" (PulseAudio) or "unix:<folder>/run/pulse/native" (PipeWire): pass it
  // explicitly to every client.
  const std::string& server() const { return server_; }
  ServerKind kind() const { return options_.kind; }
  // The process that serves the protocol (`pulseaudio`, `pipewire-pulse`); -1 once stopped.
  pid_t pid() const;
  // Every process of the server (for PipeWire the graph's work is `pipewire`'s).
  std::vector<pid_t> pids() const;
  // Asks every process to end (SIGTERM), kills those that have not within two seconds, and reaps
  // them; idempotent.
  void Stop();
  // Kills every process at once (SIGKILL) and reaps it, as a crash would; idempotent.
  void Kill();
  // Kills the server and starts it again on the same socket with the same devices, as a restarted
  // desktop server comes back.
  void Restart();
  // The server's log so far.
  std::string Log() const;

 private:
  void Start();
  void StartPulseAudio();
  std::string folder_;
  ServerOptions options_;
  std::string server_;
  // In starting order; the last one serves the protocol.
  std::vector<std::unique_ptr<ServerProcess>> processes_;
};

}  // namespace kestrune::pulse
