#include "output_folder.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace kestrune::demo {

namespace fs = std::filesystem;

namespace {

// Reaps what ended of the group (orphans come to this process, a subreaper) until the group is
// gone, for at most `limit`; whether it is.
bool ReapGroup(pid_t group, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (kill(-group, 0) != 0 && errno == ESRCH) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Waits until every process left of the ended group is reaped, for at most a few seconds.
void ReapEverything() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t pid = waitpid(-1, nullptr, WNOHANG);
    if (pid < 0 && errno == ECHILD) return;
    if (pid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::string MakeOutputFolder(const std::string& asked) {
  if (!asked.empty()) {
    std::error_code error;
    fs::create_directories(asked, error);
    if (error || !fs::is_directory(asked))
      throw std::runtime_error("cannot make the folder " + asked);
    return fs::absolute(asked).lexically_normal().string();
  }
  std::string pattern = (fs::temp_directory_path() / "kestrune-demo-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make a folder like " + pattern);
  return pattern;
}

std::string MakeServerFolder() {
  // A socket's path holds about a hundred characters: a long TMPDIR gives way to /tmp.
  std::string pattern = (fs::temp_directory_path() / "kestrune-demo-pulse-XXXXXX").string();
  if (pattern.size() > 80) pattern = "/tmp/kestrune-demo-pulse-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make a folder like " + pattern);
  return pattern;
}

int RunRemovingOnInterrupt(const std::string& folder, bool made_here,
                           const std::function<int()>& demo) {
  std::set<fs::path> before;
  if (!made_here)
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
      before.insert(entry.path());
  // Processes of the group that outlive their parents come here, so that all can be waited for.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t signals, previous;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&signals, s);
  sigprocmask(SIG_BLOCK, &signals, &previous);
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("cannot start the demo's process");
  if (child == 0) {
    setpgid(0, 0);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    const int status = demo();
    std::fflush(nullptr);
    _exit(status);
  }
  setpgid(child, child);  // on both sides, so the kill below never misses the group
  for (;;) {
    const int signal = sigwaitinfo(&signals, nullptr);
    if (signal == SIGCHLD) {
      int raw = 0;
      for (pid_t pid; (pid = waitpid(-1, &raw, WNOHANG)) > 0;)
        if (pid == child) return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      continue;
    }
    if (signal < 0) continue;  // EINTR
    // Asked first, so that what holds something outside the folder gives it back (the virtual
    // microphone's bridge unpublishes its device); then whatever is left is killed.
    kill(-child, SIGTERM);
    if (!ReapGroup(child, std::chrono::seconds(2))) kill(-child, SIGKILL);
    ReapEverything();
    std::error_code error;
    if (made_here) {
      fs::remove_all(folder, error);
    } else {
      for (const fs::directory_entry& entry : fs::directory_iterator(folder, error))
        if (!before.contains(entry.path())) fs::remove_all(entry.path(), error);
    }
    std::fprintf(stderr, "\nkestrune-demo: interrupted; removed what it wrote in %s\n",
                 folder.c_str());
    return 128 + signal;
  }
}

}  // namespace kestrune::demo
