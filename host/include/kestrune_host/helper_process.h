// A helper program run as a child process the way the helpers expect to be run: started without
// a shell, with its own pipes for standard input, output and error (and descriptor 3 on
// request), every other descriptor of the host closed in the child, every pipe read promptly by
// one poll loop on a thread of its own, and the child reaped on every path.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kestrune_version.h"  // KESTRUNE_VERSION: the release these headers belong to

namespace kestrune::host {

// A helper that could not be run or did not keep to its protocol. The message says what happened.
struct HelperError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A helper that reported a failure: its stage word (e.g. "device-property") and the last lines
// it wrote on standard error that were not events, oldest first: what went wrong in its own
// words, such as the platform's line about a malformed world file.
struct HelperFailure : HelperError {
  explicit HelperFailure(std::string failed_stage, std::vector<std::string> diagnostic_lines = {})
      : HelperError(Describe(failed_stage, diagnostic_lines)),
        stage(std::move(failed_stage)),
        diagnostics(std::move(diagnostic_lines)) {}
  std::string stage;
  std::vector<std::string> diagnostics;

 private:
  static std::string Describe(const std::string& stage, const std::vector<std::string>& lines) {
    std::string text = "the helper failed at " + stage;
    for (size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? ": " : " | ") + lines[i];
    return text;
  }
};

// The last diagnostic lines of a helper, bounded: at most kLines lines, each cut to kLineBytes.
class DiagnosticTail {
 public:
  static constexpr size_t kLines = 8;
  static constexpr size_t kLineBytes = 300;

  void Add(const std::string& line) {
    if (line.empty()) return;
    if (lines_.size() == kLines) lines_.pop_front();
    lines_.push_back(line.substr(0, kLineBytes));
  }
  std::vector<std::string> Lines() const { return {lines_.begin(), lines_.end()}; }

 private:
  std::deque<std::string> lines_;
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
