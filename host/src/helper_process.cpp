#include "kestrune_host/helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "process_environment.h"

namespace kestrune::host {

namespace {

// A pipe whose ends close on exec. pipe2 would do it at once but is not POSIX; a child another
// thread forks in between closes every descriptor it was not given anyway (RunChild).
bool MakePipe(int (&fds)[2]) {
  if (pipe(fds) != 0) return false;
  for (int fd : fds) {
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return false;
  }
  return true;
}

// Setting -1 makes a second call harmless: the number may by then belong to another descriptor.
// Pipes never opened are skipped the same way.
void ClosePipe(int (&fds)[2]) {
  for (int& fd : fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

// In the child: only async-signal-safe calls until exec.
[[noreturn]] void RunChild(int in, int out, int err, int monitor, int report, char** argv,
                           char** envp) {
  // The copies made by dup2 lack close-on-exec, so they survive execve while the original pipe
  // ends do not.
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  int keep = 3;
  if (monitor >= 0) {
    dup2(monitor, 3);
    keep = 4;
  }
  // Nothing of the host's beyond what the helper is meant to have; the report pipe closes on exec.
  for (int fd = keep; fd < 1024; ++fd)
    if (fd != report) close(fd);
  // An ignored signal stays ignored across exec, so a host that ignores SIGPIPE would otherwise
  // pass that on.
  signal(SIGPIPE, SIG_DFL);
  // The helper handles SIGTERM and SIGINT itself: nothing the host blocked stays blocked in it.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(argv[0], argv, envp);
  // execve returns only on failure. Its errno is saved at once and sent to the parent, which is
  // waiting in read.
  const int error = errno;
  (void)!write(report, &error, sizeof error);
  // _exit skips the exit handlers and stdio buffers copied from the host, which exit would run and
  // flush a second time.
  _exit(127);
}

}  // namespace

HelperProcess::HelperProcess(const Options& options, Handlers handlers)
    : handlers_(std::move(handlers)) {
  if (access(options.program.c_str(), X_OK) != 0)
    throw HelperError("cannot run " + options.program + ": " + std::strerror(errno));
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, mon[2] = {-1, -1},
      report[2] = {-1, -1};
  auto close_all = [&] {
    for (auto* fds : {&in, &out, &err, &mon, &report}) ClosePipe(*fds);
  };
  if (!MakePipe(in) || !MakePipe(out) || !MakePipe(err) || !MakePipe(report) ||
      (options.monitor_descriptor && !MakePipe(mon))) {
    close_all();
    throw HelperError(std::string("cannot make pipes: ") + std::strerror(errno));
  }
  // Everything the child needs is prepared before fork.
  std::vector<std::string> args{options.program};
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::map<std::string, std::string> env;
  for (char** e = ProcessEnvironment(); *e != nullptr; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : options.environment) env[key] = value;
  std::vector<std::string> env_entries;
  for (const auto& [key, value] : env) env_entries.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) {
    close_all();
    throw HelperError(std::string("cannot start a process: ") + std::strerror(errno));
  }
  if (pid_ == 0) RunChild(in[0], out[1], err[1], mon[1], report[1], argv.data(), envp.data());

  close(report[1]);
  report[1] = -1;
  int exec_error = 0;
  const bool exec_failed = read(report[0], &exec_error, sizeof exec_error) == sizeof exec_error;
  for (int* fd : {&in[0], &out[1], &err[1], &mon[1], &report[0]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (exec_failed) {
    for (int* fd : {&in[1], &out[0], &err[0], &mon[0]})
      if (*fd >= 0) close(*fd);
    int raw = 0;
    waitpid(pid_, &raw, 0);
    pid_ = -1;
    throw HelperError("cannot run " + options.program + ": " + std::strerror(exec_error));
  }
  input_ = in[1];
  reader_ = std::thread([this, o = out[0], e = err[0], m = mon[0]] { ReadLoop(o, e, m); });
}

HelperProcess::~HelperProcess() {
  CloseInput();
  // Wait also returns -1 when the child has exited but its streams are still open; Kill then does
  // nothing, and the join waits for the reader to finish.
  if (Wait(std::chrono::milliseconds(0)) < 0) Kill();
  if (reader_.joinable()) reader_.join();
}

bool HelperProcess::Write(const std::string& bytes) {
  // A helper that has gone makes the write fail with EPIPE; the signal that comes with it is
  // held back on this thread and taken, so the host process is not ended by it.
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  bool written = true;
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = input_ >= 0 ? write(input_, bytes.data() + done, bytes.size() - done) : -1;
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      written = false;
      // The write raised SIGPIPE on this thread, where it is blocked: take it before unblocking.
      sigset_t pending;
      int taken = 0;
      if (errno == EPIPE && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1)
        sigwait(&pipe_signal, &taken);
      break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return written;
}

void HelperProcess::CloseInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

void HelperProcess::Signal(int signal) {
  std::lock_guard lock(mutex_);
  // Until the child is reaped its pid cannot be given to another process, so the check under the
  // lock keeps the signal from hitting a stranger.
  if (pid_ > 0 && status_ < 0) kill(pid_, signal);
}

int HelperProcess::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // The status is stored because a child can be reaped only once. One ended by SIGKILL gives
      // 128 + 9 = 137.
      if (status_ < 0 && pid_ > 0) {
        int raw = 0;
        if (waitpid(pid_, &raw, WNOHANG) == pid_)
          status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      }
    }
    std::unique_lock lock(mutex_);
    // Waiting for the streams as well means the handlers have had all output by the time a status
    // is returned.
    if (status_ >= 0 && streams_done_) return status_;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    // Only the end of the streams notifies ended_, so the child's exit is found by looking again
    // every 5 ms.
    ended_.wait_for(lock, std::chrono::milliseconds(5));
  }
}

void HelperProcess::Kill() {
  {
    std::lock_guard lock(mutex_);
    if (pid_ <= 0 || status_ >= 0) return;
    kill(pid_, SIGKILL);
    int raw = 0;
    waitpid(pid_, &raw, 0);
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }
  // Grandchildren may hold the pipes open; the reader stops at the latest when they end.
}

void HelperProcess::ReadLoop(int out, int err, int monitor) {
  std::string line;
  std::vector<char> chunk(65536);
  // poll ignores negative descriptors, which covers a monitor that was not requested and streams
  // closed below.
  pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {monitor, POLLIN, 0}};
  int open_streams = monitor >= 0 ? 3 : 2;
  while (open_streams > 0) {
    if (poll(fds, 3, 200) < 0 && errno != EINTR) break;
    for (pollfd& p : fds) {
      if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(p.fd, chunk.data(), chunk.size());
      // Hang-up alone does not end a stream, as data may still be buffered; it is read until read
      // returns 0 or fails.
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        // Delivers a last line that had no newline.
        if (p.fd == err && !line.empty() && handlers_.error_line) handlers_.error_line(line);
        close(p.fd);
        p.fd = -1;
        --open_streams;
        continue;
      }
      if (p.fd == out) {
        if (handlers_.output) handlers_.output(chunk.data(), static_cast<size_t>(n));
      } else if (p.fd == monitor) {
        if (handlers_.monitor) handlers_.monitor(chunk.data(), static_cast<size_t>(n));
      } else {
        for (ssize_t i = 0; i < n; ++i) {
          if (chunk[static_cast<size_t>(i)] == '\n') {
            if (handlers_.error_line) handlers_.error_line(line);
            line.clear();
          } else if (line.size() < kMaxLine) {
            line += chunk[static_cast<size_t>(i)];
          }
        }
      }
    }
  }
  std::lock_guard lock(mutex_);
  streams_done_ = true;
  ended_.notify_all();
}

}  // namespace kestrune::host
