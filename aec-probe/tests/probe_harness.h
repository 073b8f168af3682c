// End-to-end helpers: a world file, real child processes to name in it, and the probe started as
// the host application starts it (pipes on its three standard streams).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::probe::test {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A world file in a fresh folder; rewritten atomically, as a running program must see it.
class WorldFile {
 public:
  explicit WorldFile(const Json& world) {
    char pattern[] = "/tmp/kestrune-probe-XXXXXX";
    dir_ = mkdtemp(pattern);
    path_ = dir_ + "/world.json";
    Rewrite(world);
  }
  ~WorldFile() { std::filesystem::remove_all(dir_); }
  WorldFile(const WorldFile&) = delete;
  WorldFile& operator=(const WorldFile&) = delete;
  void Rewrite(const Json& world) {
    std::ofstream(path_ + ".new") << world.dump();
    std::filesystem::rename(path_ + ".new", path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// A real process that sleeps until ended, optionally with children of its own (an application
// and its helper processes: their parent chain is real). Children that end are reaped at once.
class ChildProcess {
 public:
  explicit ChildProcess(int helpers = 0) {
    int ids[2];
    EXPECT_EQ(pipe(ids), 0);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      signal(SIGCHLD, SIG_IGN);  // helpers that end are reaped by the kernel
      int null = open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
      close(ids[0]);
      for (int i = 0; i < helpers; ++i) {
        pid_t helper = fork();
        if (helper == 0) {
          prctl(PR_SET_PDEATHSIG, SIGKILL);
          for (;;) pause();
        }
        (void)!write(ids[1], &helper, sizeof helper);
      }
      close(ids[1]);
      for (;;) pause();
    }
    close(ids[1]);
    for (int i = 0; i < helpers; ++i) {
      pid_t helper = 0;
      EXPECT_EQ(read(ids[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
      helpers_.push_back(helper);
    }
    close(ids[0]);
  }
  ~ChildProcess() { End(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  pid_t helper(size_t i) const { return helpers_.at(i); }
  // Ends a helper; its parent reaps it, so it is gone once this returns.
  void EndHelper(size_t i) {
    kill(helpers_.at(i), SIGKILL);
    for (int tries = 0; tries < 500 && kill(helpers_.at(i), 0) == 0; ++tries)
      std::this_thread::sleep_for(2ms);
  }
  void End() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::vector<pid_t> helpers_;
};

// The probe, started with pipes on standard input, output and error.
class Probe {
 public:
  struct Options {
    bool read_output = true;    // false: nobody drains standard output
    bool close_output = false;  // the reader closes standard output at once
  };

  Probe(const WorldFile& world, std::vector<std::string> args)
      : Probe(world, std::move(args), {}) {}
  Probe(const WorldFile& world, std::vector<std::string> args, Options options) {
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> env_text = {"KESTRUNE_PLATFORM_WORLD=" + world.path()};
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string(*e).rfind("KESTRUNE_PLATFORM_WORLD=", 0) != 0) env_text.emplace_back(*e);
    args.insert(args.begin(), KESTRUNE_AEC_PROBE);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    input_ = in[1];
    if (options.close_output) {
      close(out[0]);
    } else if (options.read_output) {
      output_reader_ = std::thread([this, fd = out[0]] { Drain(fd, output_); });
    } else {
      stalled_output_ = out[0];
    }
    error_reader_ = std::thread([this, fd = err[0]] { Drain(fd, errors_); });
  }
  ~Probe() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    CloseInput();
    if (output_reader_.joinable()) output_reader_.join();
    if (error_reader_.joinable()) error_reader_.join();
    if (stalled_output_ >= 0) close(stalled_output_);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  pid_t pid() const { return pid_; }
  void CloseInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }
  void Signal(int signal) { kill(pid_, signal); }

  // Waits for the exit (at most `limit`) and returns the exit status; -1 when it did not end.
  int Wait(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(2ms);
    }
    pid_ = -1;
    if (output_reader_.joinable()) output_reader_.join();
    if (error_reader_.joinable()) error_reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Closes standard input (the host's normal end) and waits.
  int Finish() {
    CloseInput();
    return Wait();
  }

  // Event lines on standard error, parsed; a line that is not JSON fails the test.
  std::vector<Json> Events() {
    std::lock_guard lock(mutex_);
    std::vector<Json> events;
    std::istringstream lines(errors_);
    for (std::string line; std::getline(lines, line);) {
      Json event = Json::parse(line, nullptr, false);
      EXPECT_FALSE(event.is_discarded()) << "not an event line: " << line;
      events.push_back(event);
    }
    return events;
  }
  std::vector<std::string> EventNames() {
    std::vector<std::string> names;
    for (const Json& e : Events()) names.push_back(e.value("event", "?"));
    return names;
  }
  // Waits until an event of that name arrived.
  bool WaitForEvent(const std::string& name, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return errors_.find("\"event\":\"" + name + "\"") != std::string::npos;
    });
  }
  // Waits until at least `bytes` of output arrived.
  bool WaitForOutput(size_t bytes, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return output_.size() >= bytes; });
  }
  std::string Errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::vector<int16_t> Samples() {
    std::lock_guard lock(mutex_);
    std::vector<int16_t> samples(output_.size() / 2);
    if (!samples.empty()) std::memcpy(samples.data(), output_.data(), samples.size() * 2);
    return samples;
  }
  std::string Output() {
    std::lock_guard lock(mutex_);
    return output_;
  }
  size_t OutputBytes() {
    std::lock_guard lock(mutex_);
    return output_.size();
  }
  // With an output nobody drains: the bytes waiting in the pipe.
  size_t StalledOutputBytes() const {
    int bytes = 0;
    if (stalled_output_ < 0 || ioctl(stalled_output_, FIONREAD, &bytes) != 0) return 0;
    return static_cast<size_t>(bytes);
  }

 private:
  void Drain(int fd, std::string& into) {
    char buffer[65536];
    for (;;) {
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      std::lock_guard lock(mutex_);
      into.append(buffer, static_cast<size_t>(got));
      changed_.notify_all();
    }
    close(fd);
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int stalled_output_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  std::string errors_;
  std::thread output_reader_;
  std::thread error_reader_;
};

// The amplitude (full scale 1.0) of the `frequency` component of 16-bit samples.
inline double ToneLevel(const std::vector<int16_t>& samples, double rate, double frequency,
                        size_t begin = 0, size_t count = 0) {
  if (count == 0 || begin + count > samples.size())
    count = samples.size() - std::min(begin, samples.size());
  if (count == 0) return 0.0;
  std::complex<double> sum = 0.0;
  const double step = 2.0 * std::numbers::pi * frequency / rate;
  for (size_t n = 0; n < count; ++n)
    sum +=
        static_cast<double>(samples[begin + n]) * std::polar(1.0, -step * static_cast<double>(n));
  return 2.0 * std::abs(sum) / static_cast<double>(count) / 32768.0;
}

// The level of a tone where the stream sounds. In the modes that insert silence, a loaded machine
// can delay the tap past the silence deadline: runs of zeros of 1 ms or more are cut out, and the
// median over 10 ms windows passes over the few windows that straddle a cut. Frequencies must fit
// whole cycles into 10 ms, so that steady tones in one window do not leak into each other.
inline double SoundingToneLevel(const std::vector<int16_t>& samples, double rate, double frequency,
                                size_t begin, size_t count) {
  const size_t end = std::min(samples.size(), begin + count);
  const size_t shortest_gap = static_cast<size_t>(rate / 1000);
  std::vector<int16_t> sounding;
  for (size_t i = begin; i < end;) {
    size_t run = 0;
    while (i + run < end && samples[i + run] == 0) ++run;
    if (run >= shortest_gap) {
      i += run;
    } else if (run > 0) {
      sounding.insert(sounding.end(), run, 0);
      i += run;
    } else {
      sounding.push_back(samples[i++]);
    }
  }
  const size_t window = static_cast<size_t>(rate / 100);
  std::vector<double> levels;
  for (size_t at = 0; at + window <= sounding.size(); at += window)
    levels.push_back(ToneLevel(sounding, rate, frequency, at, window));
  if (levels.empty()) return -1.0;
  std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
  return levels[levels.size() / 2];
}

// A device that plays to nowhere, at a rate and channel count, with a buffer size.
inline Json OutputDevice(const std::string& uid, int channels = 2, double rate = 48000,
                         int buffer_frames = 480) {
  return {{"uid", uid},
          {"output", {{"channels", channels}, {"rate", rate}}},
          {"bufferFrames", buffer_frames}};
}

inline Json Sine(double frequency, double amplitude) {
  return {{"type", "sine"}, {"frequency", frequency}, {"amplitude", amplitude}};
}

inline Json Process(pid_t pid, const Json& plays = "silence") {
  return {{"pid", pid}, {"plays", plays}};
}

inline Json RegularApplication(pid_t pid, const std::string& name) {
  return {{"pid", pid}, {"name", name}, {"policy", "regular"}};
}

}  // namespace kestrune::probe::test
