// The AEC probe capturing the default output minus an application, and the virtual microphone's
// bridge while a client records it, each on a private sound server with real players (pacat) and
// a real recorder (parecord): the program's whole-process processor time over ten seconds of its
// steady state, beside the server's own over the same time. Beside the probe runs a process that
// only wakes as the probe's stream loop and route watcher must (see SpecifiedWakeups), so a
// machine whose wake-ups cost more shows in both figures of the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../voice-audio/process_cpu.h"
#include "private_pulse_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kestrune::testing::ChildProcess;
using kestrune::testing::PrivatePulseServer;

constexpr auto kWarmUp = 3s;  // past start-up and an idle null sink's first long block
constexpr auto kMeasured = 10s;

// A folder with a live world for `server` and a 60 s stereo tone at 48 kHz (16-bit raw).
struct Scene {
  explicit Scene(const PrivatePulseServer& server) {
    char pattern[] = "/tmp/kestrune-live-bench-XXXXXX";
    dir = mkdtemp(pattern);
    world = dir + "/world.json";
    std::ofstream(world) << R"({"soundServer": {"pulse": ")" << server.server() << "\"}}";
    tone = dir + "/tone.raw";
    std::vector<int16_t> samples(48000 * 60 * 2);
    for (size_t f = 0; f < samples.size() / 2; ++f)
      samples[2 * f] = samples[2 * f + 1] = static_cast<int16_t>(
          std::lround(8000 * std::sin(2 * std::numbers::pi * 440 * double(f) / 48000)));
    std::ofstream(tone, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * 2));
    pacat = "pacat --server=" + server.server() + " --format=s16le --rate=48000 --channels=2 ";
  }
  ~Scene() { std::filesystem::remove_all(dir); }
  std::string dir, world, tone, pacat;
};

// The wake-ups the probe's stream loop and route watcher make by their specification, with none
// of their work: a poll of standard input for at most 2 ms and a check that `watched` exists each
// pass, and a thread sleeping in 5 ms steps. Runs until `watched` ends or it is killed.
[[noreturn]] void SpecifiedWakeups(pid_t watched) {
  std::thread([] {
    for (;;) std::this_thread::sleep_for(5ms);
  }).detach();
  for (;;) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    poll(&input, 1, 2);
    if (kill(watched, 0) != 0) std::exit(0);
  }
}

// Processor time of `program` (and of `beside`, when given) and of the server over kMeasured, as
// percents of one core.
void Measure(benchmark::State& state, pid_t program, const PrivatePulseServer& server,
             pid_t beside = 0) {
  std::this_thread::sleep_for(kWarmUp);
  const double program_before = CpuSeconds(program);
  const double server_before = CpuSeconds(server.pid());
  const double beside_before = beside != 0 ? CpuSeconds(beside) : 0;
  const auto begin = Clock::now();
  std::this_thread::sleep_for(kMeasured);
  const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
  state.SetIterationTime(wall);
  state.counters["program_cpu_percent_of_one_core"] =
      100.0 * (CpuSeconds(program) - program_before) / wall;
  state.counters["server_cpu_percent_of_one_core"] =
      100.0 * (CpuSeconds(server.pid()) - server_before) / wall;
  if (beside != 0)
    state.counters["specified_wakeups_cpu_percent_of_one_core"] =
        100.0 * (CpuSeconds(beside) - beside_before) / wall;
}

// This benchmark's own program, to run SpecifiedWakeups in a process of its own.
std::string ThisProgram() {
  char path[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

void ProbeDefaultOutputMinusApplication(benchmark::State& state) {
  for (auto _ : state) {
    PrivatePulseServer server;
    Scene scene(server);
    // The music player, and the application left out: a shell whose child plays.
    ChildProcess music({"sh", "-c", "exec " + scene.pacat + "--device=speakers " + scene.tone});
    ChildProcess excluded(
        {"sh", "-c", scene.pacat + "--device=speakers " + scene.tone + " & wait"});
    // The probe, its standard output thrown away and its input a pipe held open here.
    const std::string input = scene.dir + "/probe.in";
    mkfifo(input.c_str(), 0600);
    const int held = open(input.c_str(), O_RDWR | O_CLOEXEC);
    ChildProcess probe({"sh", "-c",
                        "exec env KESTRUNE_PLATFORM_WORLD=" + scene.world + " " +
                            KESTRUNE_AEC_PROBE + " --capture-default-output " +
                            std::to_string(excluded.pid()) + " <" + input + " >/dev/null 2>" +
                            scene.dir + "/probe.err"});
    ChildProcess wakeups({ThisProgram(), "--specified-wakeups", std::to_string(probe.pid())},
                         input);
    Measure(state, probe.pid(), server, wakeups.pid());
    if (waitpid(probe.pid(), nullptr, WNOHANG) != 0) {
      std::ifstream errors(scene.dir + "/probe.err");
      const std::string said((std::istreambuf_iterator<char>(errors)), {});
      state.SkipWithError(("the probe ended early: " + said).c_str());
    }
    close(held);
  }
}
BENCHMARK(ProbeDefaultOutputMinusApplication)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BridgeWhileAClientRecords(benchmark::State& state) {
  for (auto _ : state) {
    PrivatePulseServer server;
    Scene scene(server);
    const std::string out = scene.dir + "/bridge.out";
    ChildProcess bridge({"sh", "-c",
                         "exec env KESTRUNE_PLATFORM_WORLD=" + scene.world + " " +
                             KESTRUNE_PLUGIN_HOST + " --publish " + KESTRUNE_DRIVER_BUNDLE + " >" +
                             out + " 2>&1"});
    for (auto until = Clock::now() + 10s; Clock::now() < until;) {
      std::ifstream file(out);
      std::string line;
      if (std::getline(file, line) && line.rfind("published", 0) == 0) break;
      std::this_thread::sleep_for(20ms);
    }
    ChildProcess host(
        {"sh", "-c",
         "exec " + scene.pacat + "--device=app.kestrune.virtual-mic.output " + scene.tone});
    ChildProcess recorder({"parecord", "--server=" + server.server(),
                           "--device=app.kestrune.virtual-mic", "/dev/null"});
    Measure(state, bridge.pid(), server);
    if (waitpid(bridge.pid(), nullptr, WNOHANG) != 0) state.SkipWithError("the bridge ended early");
  }
}
BENCHMARK(BridgeWhileAClientRecords)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--specified-wakeups")
    SpecifiedWakeups(static_cast<pid_t>(std::stol(argv[2])));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
