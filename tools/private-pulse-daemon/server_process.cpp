/*
 * Starts child processes with fork and execve and reaps them with waitpid. Spawn serves both
 * ServerProcess, which holds on to a long-running child, and RunToEnd, which waits for a short
 * one. A positive pid_ means a child not yet reaped; reaping sets it to -1, so later calls cannot
 * signal a number the system has given to another process. Signals go to the negative pid, which
 * addresses the whole group.
 */
#include "server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace kestrune::pulse {
namespace {

using namespace std::chrono_literals;

// The pointers borrow from args, which must outlive the result; execve needs the closing null.
std::vector<char*> CArgs(const std::vector<std::string>& args) {
  std::vector<char*> out;
  for (const auto& a : args) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& log) {
  // Built before the fork, because the child of a threaded program should not allocate memory.
  auto args = CArgs(argv);
  auto envp = CArgs(env);
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // A process group of its own (a terminal's signals are the program's to handle), and death
    // with the thread that started it.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl; a changed parent here means it
    // was already gone.
    if (getppid() != parent) _exit(127);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execve(args[0], args.data(), envp.data());
    // Reached only when execve fails, so the caller sees a started process that ends with status
    // 127.
    _exit(127);
  }
  if (out >= 0) close(out);
  if (pid < 0) throw std::runtime_error("private sound server: fork failed");
  return pid;
}

// Waits up to `timeout` for `pid` to end; its wait status, or -1 when it has not ended.
int WaitFor(pid_t pid, std::chrono::milliseconds timeout) {
  for (auto until = std::chrono::steady_clock::now() + timeout;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

ServerProcess::ServerProcess(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, const std::string& log)
    : pid_(Spawn(argv, env, log)) {}

ServerProcess::~ServerProcess() {
  Kill();
}

bool ServerProcess::Ended() {
  if (pid_ <= 0) return true;
  if (waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
  ::kill(-pid_, SIGKILL);  // anything it left in its group
  pid_ = -1;
  return true;
}

void ServerProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  // On -1 the child is still unreaped, so its pid remains valid for Kill.
  if (WaitFor(pid_, 2s) == -1) return Kill();
  ::kill(-pid_, SIGKILL);
  pid_ = -1;
}

void ServerProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::string& output, int timeout_ms) {
  const pid_t pid = Spawn(argv, env, output);
  const int status = WaitFor(pid, std::chrono::milliseconds(timeout_ms));
  if (status == -1) {
    ::kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
  }
  // Death by a signal counts as failure, as does a nonzero exit such as Spawn's 127.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kestrune::pulse
