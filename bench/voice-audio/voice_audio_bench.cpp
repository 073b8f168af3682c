// The voice helper's costs.
//
// LoopFrame: one 10 ms microphone frame through the stream loop's work (ring copy, library call,
// encoding, write to a pipe) beside the bare library call on the same samples; each iteration runs
// both, alternating which goes first, and then a write of one 320-byte frame alone. Counters: the
// mean time per frame of each side, their ratio, the write alone, and the ratio of the library
// call plus that write to the call (what a loop that writes every frame at once cannot go below).
//
// WholeHelper: the real program streaming a world's microphone for 10 s while the speech and
// media channels play; the counter is its processor time (user + system, the stand-in's audio
// threads and simulated voice processing included) as a share of one core.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Capture.h"
#include "MicrophoneFrames.h"
#include "process_cpu.h"

namespace {

namespace kp = kestrune::platform;
using Clock = std::chrono::steady_clock;

// A pipe with room for a thousand frames, emptied between timed runs: the writes never wait for
// the reader, as with a host that reads on another core.
class DrainedPipe {
 public:
  DrainedPipe() {
    if (pipe2(fds_, O_NONBLOCK) != 0) std::abort();
    fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
  }
  ~DrainedPipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int fd() const { return fds_[1]; }
  void Empty() {
    char sink[65536];
    while (read(fds_[0], sink, sizeof sink) > 0) {
    }
  }

 private:
  int fds_[2];
};

void LoopFrame(benchmark::State& state) {
  auto format = kp::AudioFormat::Create(kp::CommonFormat::kFloat32, 48000, 1, false);
  auto buffer = kp::PcmBuffer::Create(format, 480);
  buffer->SetFrameLength(480);
  for (int i = 0; i < 480; ++i)
    buffer->FloatChannelData()[0][i] = 0.3f * std::sin(0.0575f * static_cast<float>(i));
  KestruneAecProcessor* loop_aec = kestrune_aec_create(48000, 0);
  KestruneAecProcessor* bare_aec = kestrune_aec_create(48000, 0);
  Capture ring;
  DrainedPipe pipe;
  const std::array<float, 480> zeros{};
  std::array<float, 160> out{};
  Clock::duration loop{}, bare{}, write_only{};
  const std::array<uint8_t, 320> silent_frame{};
  bool loop_first = true;
  uint64_t frames = 0;
  for (auto _ : state) {
    auto run_loop = [&] {
      const auto start = Clock::now();
      ring.Push(*buffer);
      DrainMicrophone(ring, loop_aec, pipe.fd());
      loop += Clock::now() - start;
    };
    auto run_bare = [&] {
      const auto start = Clock::now();
      kestrune_aec_process(bare_aec, zeros.data(), buffer->FloatChannelData()[0], out.data(), 480,
                           160, 0);
      benchmark::DoNotOptimize(out.data());
      bare += Clock::now() - start;
    };
    if (loop_first) {
      run_loop();
      run_bare();
    } else {
      run_bare();
      run_loop();
    }
    loop_first = !loop_first;
    // The one system call the loop makes per frame, alone.
    const auto write_start = Clock::now();
    if (write(pipe.fd(), silent_frame.data(), silent_frame.size()) != 320) std::abort();
    write_only += Clock::now() - write_start;
    if (++frames % 500 == 0) {
      state.PauseTiming();
      pipe.Empty();
      state.ResumeTiming();
    }
  }
  const double n = static_cast<double>(state.iterations());
  const double loop_us = std::chrono::duration<double, std::micro>(loop).count() / n;
  const double bare_us = std::chrono::duration<double, std::micro>(bare).count() / n;
  state.counters["loop_us"] = loop_us;
  state.counters["bare_us"] = bare_us;
  state.counters["ratio"] = loop_us / bare_us;
  // The least ratio a loop that writes each frame at once can reach: the library call plus the
  // write.
  const double write_us = std::chrono::duration<double, std::micro>(write_only).count() / n;
  state.counters["write_us"] = write_us;
  state.counters["floor_ratio"] = (bare_us + write_us) / bare_us;
  kestrune_aec_destroy(loop_aec);
  kestrune_aec_destroy(bare_aec);
}
BENCHMARK(LoopFrame);

void WholeHelper(benchmark::State& state) {
  const std::filesystem::path world = std::filesystem::temp_directory_path() /
                                      ("voice-bench-" + std::to_string(getpid()) + ".json");
  std::ofstream(world) << R"({"devices": [{"uid": "speakers", "output": {"channels": 2}},
      {"uid": "mic", "input": {"channels": 1},
       "signal": {"type": "sine", "frequency": 300, "amplitude": 0.3},
       "echo": {"from": "speakers", "delayMs": 40, "gain": 0.5}}]})";
  for (auto _ : state) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      for (int fd : {in[0], in[1], out[0], out[1], null}) close(fd);
      setenv("KESTRUNE_PLATFORM_WORLD", world.c_str(), 1);
      execl(KESTRUNE_VOICE_AUDIO, KESTRUNE_VOICE_AUDIO, "--stream", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    std::thread drain([fd = out[0]] {
      char sink[65536];
      while (read(fd, sink, sizeof sink) > 0) {
      }
    });
    const std::string start = "{\"inputUID\": \"mic\"}\n";
    if (write(in[1], start.data(), start.size()) < 0) std::abort();
    // 100 ms of speech at 16 kHz (JSON, base64) and 100 ms of media at 48 kHz
    // (binary), every 100 ms for 10 s.
    const std::string speech =
        R"({"type":"play","id":1,"rate":16000,"pcm":")" + std::string(4264, 'A') + "\"}\n";
    std::string media(12 + 9600, '\0');
    media[6] = static_cast<char>(48000 & 0xff);
    media[7] = static_cast<char>((48000 >> 8) & 0xff);
    media[10] = static_cast<char>(9600 & 0xff);
    media[11] = static_cast<char>(9600 >> 8);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // set-up
    const double cpu_before = CpuSeconds(pid);
    const auto begin = Clock::now();
    for (int i = 0; i < 100; ++i) {
      if (write(in[1], speech.data(), speech.size()) < 0 ||
          write(in[1], media.data(), media.size()) < 0)
        break;
      std::this_thread::sleep_until(begin + std::chrono::milliseconds(100 * (i + 1)));
    }
    const double cpu = CpuSeconds(pid) - cpu_before;
    const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    drain.join();
    close(out[0]);
    state.SetIterationTime(wall);
    state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / wall;
  }
  std::filesystem::remove(world);
}
BENCHMARK(WholeHelper)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
