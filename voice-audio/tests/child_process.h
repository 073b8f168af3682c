// Starts the helper as the host does: its own pipes for standard input, output and error (and
// descriptor 3 on request), a world file in its environment, every stream read on its own thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> args;
    std::string world;        // value of KESTRUNE_PLATFORM_WORLD; empty: the built-in world
    bool monitor_fd = false;  // give the child a descriptor 3 to write to
    bool read_output = true;  // false: nobody drains standard output (a stalled consumer)
    bool read_error = true;   // false: standard error waits for ReadError
  };

  explicit ChildProcess(const Options& options) {
    int in[2], out[2], err[2], mon[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) ||
        (options.monitor_fd && pipe2(mon, O_CLOEXEC)))
      std::abort();
    std::vector<std::string> args = options.args;
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (options.monitor_fd) dup2(mon[1], 3);
      if (options.world.empty())
        unsetenv("KESTRUNE_PLATFORM_WORLD");
      else
        setenv("KESTRUNE_PLATFORM_WORLD", options.world.c_str(), 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (options.monitor_fd) close(mon[1]);
    stdin_ = in[1];
    readers_.emplace_back([this, fd = out[0], read = options.read_output] {
      if (read) Drain(fd, stdout_);
    });
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (options.read_error) ReadError();
    if (options.monitor_fd) readers_.emplace_back([this, fd = mon[0]] { Drain(fd, monitor_); });
  }

  ~ChildProcess() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
    CloseInput();
    for (std::thread& reader : readers_)
      if (reader.joinable()) reader.join();
    close(out_fd_);
    if (!error_read_) close(err_fd_);
  }

  void Write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(stdin_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  void CloseInput() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  void CloseOutput() {  // the host stops reading and closes its end
    close(out_fd_);
    out_fd_ = -1;
  }
  void Signal(int signal) { kill(pid_, signal); }
  // Starts draining standard error, when the options held it back.
  void ReadError() {
    error_read_ = true;
    readers_.emplace_back([this, fd = err_fd_] { Drain(fd, stderr_); });
  }

  // What the kernel tells of the child's main thread: where it sleeps (a name ending in
  // "pipe_write" while a write waits for room in a pipe), and the mask of the signals it has
  // handlers for.
  std::string SleepsIn() {
    std::ifstream file("/proc/" + std::to_string(pid_) + "/wchan");
    std::string where;
    std::getline(file, where);
    return where;
  }
  uint64_t CaughtSignals() {
    std::ifstream file("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(file, line);)
      if (line.starts_with("SigCgt:")) return std::stoull(line.substr(7), nullptr, 16);
    return 0;
  }
  // Polls `condition` every millisecond until it holds; false after the time limit.
  static bool Eventually(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // The exit status, or -1 if the child did not end within the time (it is then killed).
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (status_ < 0) {
      int raw = 0;
      const pid_t done = waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &raw, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (std::thread& reader : readers_)
      if (reader.joinable()) reader.join();
    return status_;
  }

  // Waits until standard error holds `text`; false after the time limit.
  bool WaitForError(const std::string& text,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return stderr_.find(text) != std::string::npos; });
  }
  // Waits until standard output holds at least `bytes` bytes.
  bool WaitForOutput(size_t bytes, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return stdout_.size() >= bytes; });
  }

  pid_t pid() const { return pid_; }
  size_t out_size() {
    std::lock_guard lock(mutex_);
    return stdout_.size();
  }
  std::string out() {
    std::lock_guard lock(mutex_);
    return stdout_;
  }
  std::string err() {
    std::lock_guard lock(mutex_);
    return stderr_;
  }
  std::string monitor() {
    std::lock_guard lock(mutex_);
    return monitor_;
  }

 private:
  void Drain(int fd, std::string& into) {
    char chunk[65536];
    for (;;) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      into.append(chunk, static_cast<size_t>(n));
      changed_.notify_all();
    }
    if (&into != &stdout_) close(fd);
  }

  pid_t pid_ = -1;
  int status_ = -1;
  int stdin_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool error_read_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string stdout_, stderr_, monitor_;
  std::vector<std::thread> readers_;
};
