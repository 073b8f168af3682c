// The probe's IO callback (`Receive`) for a 512-frame stereo float buffer beside a plain copy of
// the same 4 KiB, and the whole probe's processor time over 10 s of "--capture-default-output".
//
// Receive: each iteration times a batch of callbacks (the ring drained between them, as the
// stream loop does) and then the same number of memcpys of the callback's bytes; the counters
// give nanoseconds per call of each and their ratio from the same run.
//
// Whole probe: starts the real program on a 48 kHz stereo world with a playing process, lets it
// stream for 10 s, and reads its user and system time from /proc before ending it. The
// stand-in's audio, watcher and notification threads run inside the probe, so they are counted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "receive.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr UInt32 kFrames = 512;
constexpr int kBatch = 64;

void ReceiveBesideCopy(benchmark::State& state) {
  auto receive = std::make_unique<kestrune::probe::ReceiveState>();
  receive->format_channels = 2;
  std::vector<float> samples(2 * kFrames);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
  AudioBufferList list{};
  list.mNumberBuffers = 1;
  list.mBuffers[0] = {2, static_cast<UInt32>(samples.size() * sizeof(float)), samples.data()};
  std::vector<float> copy(samples.size());
  double receive_ns = 0, copy_ns = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      kestrune::probe::Receive(1, nullptr, &list, nullptr, nullptr, nullptr, receive.get());
      receive->read_index.store(receive->write_index.load());
    }
    auto middle = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      std::memcpy(copy.data(), samples.data(), samples.size() * sizeof(float));
      benchmark::DoNotOptimize(copy.data());
      benchmark::ClobberMemory();
    }
    auto end = Clock::now();
    receive_ns += std::chrono::duration<double, std::nano>(middle - start).count();
    copy_ns += std::chrono::duration<double, std::nano>(end - middle).count();
  }
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  state.counters["ns_receive"] = receive_ns / calls;
  state.counters["ns_copy"] = copy_ns / calls;
  state.counters["x_copy"] = receive_ns / copy_ns;
  if (receive->capture_status.load() != 0) state.SkipWithError("Receive reported a problem");
}
BENCHMARK(ReceiveBesideCopy);

// A child that sleeps until killed.
pid_t Sleeper() {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) pause();
  }
  return pid;
}

// User + system time of a process in seconds, from /proc/<pid>/stat.
double ProcessorSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void WholeProbeCaptureDefaultOutput(benchmark::State& state) {
  char pattern[] = "/tmp/kestrune-probe-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string world_path = dir + "/world.json";
  const pid_t excluded = Sleeper(), player = Sleeper();
  nlohmann::json world = {
      {"devices", {{{"uid", "speakers"}, {"output", {{"channels", 2}, {"rate", 48000}}}}}},
      {"processes",
       {{{"pid", player}, {"plays", {{"type", "sine"}, {"frequency", 440}, {"amplitude", 0.5}}}},
        {{"pid", excluded}, {"plays", {{"type", "noise"}, {"amplitude", 0.5}}}}}},
      {"applications", {{{"pid", excluded}, {"name", "Excluded"}, {"policy", "regular"}}}}};
  std::ofstream(world_path) << world.dump();
  const double seconds = static_cast<double>(state.range(0));
  for (auto _ : state) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) state.SkipWithError("pipe");
    pid_t probe = fork();
    if (probe == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      setenv("KESTRUNE_PLATFORM_WORLD", world_path.c_str(), 1);
      std::string pid = std::to_string(excluded);
      execl(KESTRUNE_AEC_PROBE, KESTRUNE_AEC_PROBE, "--capture-default-output", pid.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    std::thread reader([fd = out[0]] {
      char buffer[4096];
      while (read(fd, buffer, sizeof buffer) > 0) {
      }
      close(fd);
    });
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double used = ProcessorSeconds(probe);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    close(in[1]);  // the host's normal end
    waitpid(probe, nullptr, 0);
    reader.join();
    state.SetIterationTime(wall);
    state.counters["cpu_percent_of_one_core"] = 100.0 * used / wall;
  }
  kill(excluded, SIGKILL);
  kill(player, SIGKILL);
  waitpid(excluded, nullptr, 0);
  waitpid(player, nullptr, 0);
  std::filesystem::remove_all(dir);
}
BENCHMARK(WholeProbeCaptureDefaultOutput)
    ->Arg(10)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
