// One process of a private sound server: started with only the environment it is given, its output
// in a log file, in a process group of its own, dying with the thread that started it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestrune::pulse {

class ServerProcess {
 public:
  // Starts `argv[0]` (an absolute path) with exactly `env`; standard output and error go to `log`.
  // Throws std::runtime_error when it cannot fork.
  ServerProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& log);
  // Kills and reaps it.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Whether it has ended (reaped then); a process already reaped counts as ended.
  bool Ended();
  // SIGTERM to its group, SIGKILL when it has not ended within two seconds; reaps; idempotent.
  void Stop();
  // SIGKILL to its group at once, as a crash would; reaps; idempotent.
  void Kill();

 private:
  pid_t pid_ = -1;
};

// Runs `argv` (an absolute path) with exactly `env` to its end, killed after `timeout_ms`; returns
// whether it exited with status 0. Its output is appended to `output`.
bool RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::string& output, int timeout_ms);

}  // namespace kestrune::pulse
