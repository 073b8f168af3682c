/*
 * Runs /usr/bin/pulseaudio as a child process and keeps hold of it until it is reaped. The
 * constructor fills the folder, writes the start script, forks, and then polls the socket until a
 * connection succeeds. The methods share pid_, which is positive exactly while there is a child
 * left to reap; Stop and Kill test it first, which makes repeated calls harmless. Stop asks
 * politely and falls back on Kill, and Log reads the file that the child's output goes to.
 */
#include "private_pulse_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kestrune::pulse {
namespace {

using namespace std::chrono_literals;

// Loaded by the daemon instead of any system or user script.
constexpr const char* kScript =
    R"(load-module module-native-protocol-unix auth-anonymous=1 socket=@FOLDER@/native
load-module module-null-sink sink_name=speakers rate=48000 channels=2 sink_properties="device.bus=pci device.description=Speakers"
load-module module-remap-source source_name=mic master=speakers.monitor channels=1 channel_map=mono source_properties="device.bus=pci device.description=Microphone"
load-module module-null-sink sink_name=room rate=44100 channels=2 sink_properties="device.description=Room"
set-default-sink speakers
set-default-source mic
)";

// The null-terminated pointer array execve expects. The pointers lead into the strings of args, so
// args must outlive the result and stay unchanged.
std::vector<char*> CArgs(const std::vector<std::string>& args) {
  std::vector<char*> out;
  for (const auto& a : args) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Connects instead of looking for the file, because a socket file can exist with nobody listening.
// The zeroed address keeps the path terminated, as strncpy copies at most one byte less than the
// field holds.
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

PrivatePulseDaemon::PrivatePulseDaemon(const std::string& folder)
    : folder_(folder), server_("unix:" + folder + "/native") {
  // sizeof "/native" is 8 with its terminating null, so where sun_path has 108 bytes, a folder
  // path of 100 characters still fits and one of 101 throws.
  if (folder_.size() + sizeof "/native" > sizeof sockaddr_un{}.sun_path)
    throw std::runtime_error("private pulse daemon: the folder's path is too long for a socket: " +
                             folder_);
  for (const char* sub : {"home", "run", "state", "config"})
    std::filesystem::create_directory(folder_ + "/" + sub);
  // Mode 0700, which the XDG rules demand of a runtime directory.
  std::filesystem::permissions(folder_ + "/run", std::filesystem::perms::owner_all);

  std::string script = kScript;
  for (size_t at; (at = script.find("@FOLDER@")) != std::string::npos;)
    script.replace(at, 8, folder_);
  // The temporary stream is flushed and closed at the end of this statement, so the script is
  // complete before the daemon starts.
  std::ofstream(folder_ + "/server.pa") << script;

  // Only these variables: no session bus, no user configuration, no runtime folder of the
  // machine's.
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                        "HOME=" + folder_ + "/home",
                                        "XDG_CONFIG_HOME=" + folder_ + "/config",
                                        "XDG_RUNTIME_DIR=" + folder_ + "/run",
                                        "PULSE_RUNTIME_PATH=" + folder_ + "/run",
                                        "PULSE_STATE_PATH=" + folder_ + "/state"};
  // With --daemonize=no the forked process stays the daemon itself, so pid_ remains the right one
  // to signal and wait for. The idle time of -1 keeps it running while no client is connected.
  const std::vector<std::string> args = {"pulseaudio",
                                         "-n",
                                         "-F",
                                         folder_ + "/server.pa",
                                         "--daemonize=no",
                                         "--exit-idle-time=-1",
                                         "--use-pid-file=no",
                                         "--system=no",
                                         "--log-target=stderr"};
  // Both arrays are built before the fork, so the child has nothing to allocate; in a program with
  // several threads, another one might have held the allocator's lock at the fork.
  auto argv = CArgs(args);
  auto envp = CArgs(env);
  const int log =
      open((folder_ + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // A process group of its own (a terminal's signals are the program's to handle), and death
    // with the thread that started it.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after the prctl call. One that died earlier
    // shows as a changed parent id, and the child leaves by itself.
    if (getppid() != parent) _exit(127);
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    execve("/usr/bin/pulseaudio", argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and buffered output copied
    // from the parent, which then sees the exit in its polling loop.
    _exit(127);
  }
  if (log >= 0) close(log);
  if (pid_ < 0) throw std::runtime_error("private pulse daemon: fork failed");

  for (auto until = std::chrono::steady_clock::now() + 10s;;) {
    if (SocketAnswers(folder_ + "/native")) return;
    const bool exited = waitpid(pid_, nullptr, WNOHANG) == pid_;
    // The child is reaped here, so its id may be reused; clearing pid_ keeps Kill from signalling
    // a stranger.
    if (exited) pid_ = -1;
    if (exited || std::chrono::steady_clock::now() > until) {
      const std::string message = "private pulse daemon did not come up:\n" + Log();
      // A constructor that throws gets no destructor call, so a daemon that is still running has
      // to be ended here.
      Kill();
      throw std::runtime_error(message);
    }
    std::this_thread::sleep_for(20ms);
  }
}

PrivatePulseDaemon::~PrivatePulseDaemon() {
  Stop();
}

void PrivatePulseDaemon::Stop() {
  // The guard matters for the negated id below: -1 would become process 1, and 0 would mean the
  // caller's own group. Negating a real id signals the daemon's whole group.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  for (auto until = std::chrono::steady_clock::now() + 2s;
       std::chrono::steady_clock::now() < until;) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  Kill();
}

void PrivatePulseDaemon::Kill() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  // Can block without a time limit because SIGKILL cannot be caught or ignored.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string PrivatePulseDaemon::Log() const {
  std::ifstream in(folder_ + "/daemon.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kestrune::pulse
