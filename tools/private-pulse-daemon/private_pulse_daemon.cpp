/*
 * Runs a sound server of either kind as child processes in a caller's folder and takes it down
 * again. The constructor settles the server string, makes the subfolders and calls Start, which
 * fills processes_ through StartPipeWire or StartPulseAudio and returns once AwaitSocket has seen
 * the server answer. Stop and Kill walk processes_ backwards and empty it. A failed start also
 * leaves it empty, and the error carries the log text.
 */
#include "private_pulse_daemon.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "server_start.h"

namespace kestrune::pulse {

using namespace std::chrono_literals;

namespace {

// Connects instead of looking for the file, since a killed server leaves its socket file behind
// but refuses connections on it.
bool SocketAnswers(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void AwaitSocket(const std::string& path, ServerProcess& process, const char* what,
                 std::chrono::milliseconds timeout) {
  // The socket is tried before the other checks, so a server that already answers passes whatever
  // the timeout; a process that ends early fails at once instead of using up the wait.
  for (auto until = std::chrono::steady_clock::now() + timeout; !SocketAnswers(path);) {
    if (process.Ended()) throw std::runtime_error(std::string(what) + " ended at start");
    if (std::chrono::steady_clock::now() > until)
      throw std::runtime_error(std::string(what) + " did not answer on " + path);
    std::this_thread::sleep_for(10ms);
  }
}

std::optional<ServerKind> ServerKindNamed(std::string_view name) {
  if (name == "pulseaudio") return ServerKind::kPulseAudio;
  if (name == "pipewire") return ServerKind::kPipeWire;
  return std::nullopt;
}

const char* NameOf(ServerKind kind) {
  return kind == ServerKind::kPipeWire ? "pipewire" : "pulseaudio";
}

PrivatePulseDaemon::PrivatePulseDaemon(const std::string& folder, ServerOptions options)
    : folder_(folder), options_(options) {
  const char* socket = options_.kind == ServerKind::kPipeWire ? "/run/pulse/native" : "/native";
  // The path needs room for its terminating zero. With Linux's 108-byte sun_path, "/native" (7
  // characters) allows a folder of 100 and "/run/pulse/native" (17) one of 90.
  if (folder_.size() + std::strlen(socket) >= sizeof sockaddr_un{}.sun_path)
    throw std::runtime_error("private sound server: the folder's path is too long for a socket: " +
                             folder_);
  server_ = "unix:" + folder_ + socket;
  for (const char* sub : {"home", "run", "state", "config"})
    std::filesystem::create_directory(folder_ + "/" + sub);
  // This becomes XDG_RUNTIME_DIR, which is expected to be accessible to its owner alone.
  std::filesystem::permissions(folder_ + "/run", std::filesystem::perms::owner_all);
  Start();
}

PrivatePulseDaemon::~PrivatePulseDaemon() {
  Stop();
}

void PrivatePulseDaemon::Start() {
  try {
    if (options_.kind == ServerKind::kPipeWire)
      processes_ = StartPipeWire(folder_, options_.session_manager, folder_ + "/daemon.log");
    else
      StartPulseAudio();
  } catch (const std::exception& error) {
    // Killing before Log() reads means the daemon has written its last line, and after a failed
    // Restart pid() gives -1.
    Kill();
    throw std::runtime_error(std::string("private ") + NameOf(options_.kind) +
                             " server did not come up: " + error.what() + "\n" + Log());
  }
}

void PrivatePulseDaemon::StartPulseAudio() {
  std::string script =
      "load-module module-native-protocol-unix auth-anonymous=1 socket=" + folder_ + "/native\n";
  // Table order matters: "mic" is remapped from speakers.monitor, so "speakers" has to be loaded
  // first, and the defaults below name devices loaded here.
  for (const ServerDevice& device : kServerDevices)
    script += std::string("load-module ") + device.module + " " + device.arguments + "\n";
  script += std::string("set-default-sink ") + kDefaultSink + "\nset-default-source " +
            kDefaultSource + "\n";
  // The temporary stream closes at the end of this statement, so the script is on disk before the
  // daemon opens it.
  std::ofstream(folder_ + "/server.pa") << script;

  // Only these variables: no session bus, no user configuration, no runtime folder of the
  // machine's.
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                        "HOME=" + folder_ + "/home",
                                        "XDG_CONFIG_HOME=" + folder_ + "/config",
                                        "XDG_RUNTIME_DIR=" + folder_ + "/run",
                                        "PULSE_RUNTIME_PATH=" + folder_ + "/run",
                                        "PULSE_STATE_PATH=" + folder_ + "/state"};
  // Staying in the foreground keeps the daemon the direct child that signals and waitpid reach;
  // the idle time of -1 keeps it up without clients.
  auto& daemon = processes_.emplace_back(std::make_unique<ServerProcess>(
      std::vector<std::string>{"/usr/bin/pulseaudio", "-n", "-F", folder_ + "/server.pa",
                               "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                               "--system=no", "--log-target=stderr"},
      env, folder_ + "/daemon.log"));
  // The script has run once the socket it loads answers.
  AwaitSocket(folder_ + "/native", *daemon, "pulseaudio", 10s);
}

pid_t PrivatePulseDaemon::pid() const {
  return processes_.empty() ? -1 : processes_.back()->pid();
}

std::vector<pid_t> PrivatePulseDaemon::pids() const {
  std::vector<pid_t> out;
  // A process already reaped by Ended() has pid -1 and is left out.
  for (const auto& process : processes_)
    if (process->pid() > 0) out.push_back(process->pid());
  return out;
}

// The two-second grace applies to each process in turn, so four stubborn ones take about eight
// seconds.
void PrivatePulseDaemon::Stop() {
  // The protocol server first, the bus last: each goes while what it talks to is still there.
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) (*it)->Stop();
  processes_.clear();
}

void PrivatePulseDaemon::Kill() {
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) (*it)->Kill();
  processes_.clear();
}

// Removes PulseAudio's stale socket file; the PipeWire start clears its own. server_ is unchanged,
// so clients can reconnect with the same string.
void PrivatePulseDaemon::Restart() {
  Kill();
  std::error_code ignored;
  std::filesystem::remove(folder_ + "/native", ignored);
  Start();
}

std::string PrivatePulseDaemon::Log() const {
  return ReadFile(folder_ + "/daemon.log");
}

}  // namespace kestrune::pulse
