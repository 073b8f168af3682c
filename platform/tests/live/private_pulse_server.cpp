/*
 * Gives the live tests a sound server and helper processes that end with the test. The server
 * fixture makes a temporary folder, starts a daemon object in it, and on destruction kills the
 * daemon before it removes the folder. Helper commands are forked here, and each child sets up its
 * own process group and parent-death signal before exec, so a signal to the negated pid also
 * reaches what the command started. A child object leaves reaping to its wait or destructor, while
 * the one-shot runner collects output through a pipe and reaps before it returns.
 */
#include "private_pulse_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

// In the child between fork and exec: a process group of its own, and death with the parent thread.
void becomeTestChild(pid_t parent) {
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that dies after prctl. If it died earlier, getppid
  // already names another process and the child must leave by itself.
  if (getppid() != parent) _exit(127);
}

// The pointers borrow from `args`, which must outlive them; two arguments give three entries, the
// last the null that execvp needs.
std::vector<char*> cArgs(const std::vector<std::string>& args) {
  std::vector<char*> out;
  for (const auto& a : args) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Ends a process group: a polite signal, a bounded wait, then SIGKILL; always reaps `pid`.
void endGroup(pid_t pid) {
  // A negated pid addresses a group, so 0 would signal the caller's own group and -1 would become
  // process 1.
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  for (auto until = std::chrono::steady_clock::now() + 2s;
       std::chrono::steady_clock::now() < until;) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      ::kill(-pid, SIGKILL);  // anything the process left in its group
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(-pid, SIGKILL);
  // This may block because SIGKILL cannot be caught or ignored.
  waitpid(pid, nullptr, 0);
}

}  // namespace

pulse::ServerKind TestServerKind() {
  const char* name = std::getenv("KESTRUNE_TEST_SOUND_SERVER");
  if (!name || !*name) return pulse::ServerKind::kPulseAudio;
  if (auto kind = pulse::ServerKindNamed(name)) return *kind;
  throw std::runtime_error(std::string("KESTRUNE_TEST_SOUND_SERVER names no server kind: ") + name);
}

PrivatePulseServer::PrivatePulseServer()
    : PrivatePulseServer(pulse::ServerOptions{TestServerKind()}) {}

PrivatePulseServer::PrivatePulseServer(pulse::ServerOptions options) {
  char templ[] = "/tmp/kestrune-pulse-XXXXXX";
  if (!mkdtemp(templ)) throw std::runtime_error("private pulse server: cannot make a folder");
  folder_ = templ;
  try {
    daemon_ = std::make_unique<pulse::PrivatePulseDaemon>(folder_, options);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the folder has to go here. The
    // error_code overload keeps a failed removal from replacing the daemon's exception.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    throw;
  }
}

PrivatePulseServer::~PrivatePulseServer() {
  kill();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void PrivatePulseServer::kill() {
  daemon_->Kill();
}

std::string PrivatePulseServer::log() const {
  return daemon_->Log();
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& stdinFile,
                           const std::string& stdoutFile) {
  // Built before the fork, so that the child need not allocate memory between fork and exec.
  auto args = cArgs(argv);
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    becomeTestChild(parent);
    if (!stdinFile.empty()) {
      int fd = open(stdinFile.c_str(), O_RDONLY);
      if (fd < 0) _exit(127);
      dup2(fd, STDIN_FILENO);
    }
    if (!stdoutFile.empty()) {
      int fd = open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) _exit(127);
      dup2(fd, STDOUT_FILENO);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("child process: fork failed");
}

ChildProcess::~ChildProcess() {
  endGroup(pid_);
}

int ChildProcess::wait() {
  int status = 0;
  if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
  // Once reaped, the number may be given to another process. Forgetting it makes the destructor do
  // nothing and a second wait return -1.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string runCommand(const std::vector<std::string>& argv, int* status, int timeoutSeconds) {
  int fds[2];
  // Both ends close at exec, but the copy dup2 makes on standard output does not inherit the flag
  // and stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("runCommand: pipe failed");
  auto args = cArgs(argv);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    becomeTestChild(parent);
    dup2(fds[1], STDOUT_FILENO);
    execvp(args[0], args.data());
    _exit(127);
  }
  // While the parent held this end, read would never report the end of the output.
  close(fds[1]);
  std::string out;
  // Past the deadline the command is asked to stop (a recorder then hands over what it holds), and
  // killed when it does not within two seconds.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Reached up to twice: with a timeout of 10 seconds, SIGTERM goes out at 10 and reading ends
    // by about 12.
    if (left.count() <= 0) {
      if (timedOut) break;
      timedOut = true;
      ::kill(-pid, SIGTERM);
      until = std::chrono::steady_clock::now() + 2s;
      continue;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  ::kill(-pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  // A command that exits with 0 after the SIGTERM still reports -1, though its output is returned.
  if (status) *status = !timedOut && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

}  // namespace kestrune::testing
