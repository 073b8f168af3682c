// Running the demo from its end-to-end tests: to its end with standard output and error in a
// pipe, or interrupted once it has come far enough.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace demo_test {

struct Outcome {
  int status = -1;
  std::string output;  // standard output and error
};

// Runs the demo with the arguments (shell words) and, when named, TMPDIR.
inline Outcome RunDemo(const std::string& arguments, const std::string& tmpdir = "") {
  Outcome o;
  const std::string environment = tmpdir.empty() ? "" : "TMPDIR='" + tmpdir + "' ";
  FILE* pipe = popen((environment + KESTRUNE_DEMO + " " + arguments + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return o;
  char buffer[4096];
  while (fgets(buffer, sizeof buffer, pipe)) o.output += buffer;
  const int raw = pclose(pipe);
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return o;
}

// The steps of the table the demo printed, in its order: the rows between the header and the
// blank line after them, each step without the padding after it.
inline std::vector<std::string> TableSteps(const std::string& output) {
  std::vector<std::string> steps;
  std::istringstream lines(output.substr(output.find("\nstep ") + 1));
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line) && !line.empty()) {
    const std::string step = line.substr(0, 70);
    steps.push_back(step.substr(0, step.find_last_not_of(' ') + 1));
  }
  return steps;
}

// Starts the demo with TMPDIR set, interrupts it once `ready` holds, and returns its status.
inline int InterruptedRun(const std::filesystem::path& tmpdir,
                          const std::vector<std::string>& arguments,
                          const std::function<bool()>& ready, int signal) {
  using namespace std::chrono_literals;
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("TMPDIR", tmpdir.c_str(), 1);
    std::freopen("/dev/null", "w", stdout);
    std::vector<char*> argv{const_cast<char*>(KESTRUNE_DEMO)};
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(KESTRUNE_DEMO, argv.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  kill(pid, signal);
  int raw = 0;
  waitpid(pid, &raw, 0);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

}  // namespace demo_test
