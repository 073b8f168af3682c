// A helper program run as a child process the way the helpers expect to be run: started without
// a shell, with its own pipes for standard input, output and error (and descriptor 3 on
// request), every other descriptor of the host closed in the child, every pipe read promptly by
// one poll loop on a thread of its own, and the child reaped on every path.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::host {

// A helper that could not be run or did not keep to its protocol. The message says what happened.
struct HelperError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class HelperProcess {
 public:
  struct Options {
    std::string program;                             // path of the executable
    std::vector<std::string> arguments;              // after the program name
    std::map<std::string, std::string> environment;  // set in the child, on top of the host's
    bool monitor_descriptor = false;                 // give the child a descriptor 3 to write to
  };
  // Called on the reader thread with what each stream delivered, in order.
  struct Handlers {
    std::function<void(const char* data, size_t size)> output;   // standard output
    std::function<void(const std::string& line)> error_line;     // standard error, per line
    std::function<void(const char* data, size_t size)> monitor;  // descriptor 3
  };

  // Starts the child. Throws HelperError when the program is missing, not executable or cannot
  // be started.
  HelperProcess(const Options& options, Handlers handlers);
  // Ends the child if it still runs (SIGKILL) and reaps it.
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Writes all bytes to the child's standard input; false when the child no longer reads it.
  bool Write(const std::string& bytes);
  void CloseInput();
  void Signal(int signal);

  // Waits for the child to exit and for its streams to end; its exit status (128 + the signal
  // when a signal ended it), or -1 when it did not end in time.
  int Wait(std::chrono::milliseconds limit);
  // Ends the child with SIGKILL and reaps it.
  void Kill();
  pid_t pid() const { return pid_; }

  // Lines of standard error longer than this are cut and counted as garbage by callers.
  static constexpr size_t kMaxLine = 1 << 16;

 private:
  void ReadLoop(int out, int err, int monitor);

  Handlers handlers_;
  pid_t pid_ = -1;
  int input_ = -1;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool streams_done_ = false;
  int status_ = -1;
  std::thread reader_;
};

}  // namespace kestrune::host
