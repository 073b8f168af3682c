// Time to first audio on a private sound server of the benchmark's own (the test fixture's), every
// case on PulseAudio and then on PipeWire. The players ask for no latency, as most players do, so
// PulseAudio's null sinks render two seconds a block, which a new stream waits for unless the sink
// starts again from now.
//
// VoiceHelper: the helper's stream of "mic" (which hears the speakers), from "probe-ready".
// Probe/observe-pid and Probe/route-default-output: the probe's stream of one player's process, and
// of the default output less the other player, from "media-ready".
// PublishedMicrophone: a recorder (parec, 10 ms) of the published microphone started while a host
// plays into it, from its start; the bridge's own path (its rings' priming, its playback target, a
// fragment and a device cycle: about 180 ms) is part of this figure.
// PlainMicrophone: the same recorder on the server's "mic" while a player plays on the speakers:
// what any client of this server gets, beside the figures above.
//
// Counters: first_output_ms, the time to the stream's first bytes; first_audio_ms, that plus the
// silence the stream began with: how long after the start what was playing reached the reader.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "live_voice.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Player = kestrune::testing::ChildProcess;
using kestrune::pulse::ServerKind;

// 30 s of a tone, 16-bit mono at 48 kHz.
std::string Tone(double frequency) {
  std::string pcm(48000 * 30 * 2, '\0');
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    const auto s =
        static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * frequency * double(i) / 48000));
    pcm[2 * i] = static_cast<char>(s & 0xff);
    pcm[2 * i + 1] = static_cast<char>((s >> 8) & 0xff);
  }
  return pcm;
}

// Another process playing a tone on `sink`, asking for no latency; returned once the server has
// had its stream for 200 ms (its start has the sink render a block of two seconds).
std::unique_ptr<Player> Play(LiveVoice& live, double frequency, const std::string& sink) {
  const std::string before = live.Pactl({"list", "short", "sink-inputs"});
  auto player = live.Talker(Tone(frequency), 48000, sink, 0);
  ChildProcess::Eventually([&] { return live.Pactl({"list", "short", "sink-inputs"}) != before; });
  std::this_thread::sleep_for(200ms);
  return player;
}

// Samples before the first one over 1000 in 16-bit mono `pcm`; none while every sample is quieter.
std::optional<size_t> LeadingSilence(const std::string& pcm) {
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const auto s = static_cast<int16_t>(uint8_t(pcm[i]) | uint8_t(pcm[i + 1]) << 8);
    if (std::abs(s) > 1000) return i / 2;
  }
  return std::nullopt;
}

// Times a stream that began at `since`, whose 16-bit mono samples at `rate` `delivered` returns
// so far; skips the case when it stays silent for 10 s.
void TimeFirstAudio(benchmark::State& state, Clock::time_point since,
                    const std::function<std::string()>& delivered, double rate) {
  const auto until = since + 10s;
  while (delivered().empty() && Clock::now() < until) std::this_thread::sleep_for(1ms);
  const auto first_output = Clock::now();
  std::optional<size_t> silent;
  while (!(silent = LeadingSilence(delivered())) && Clock::now() < until)
    std::this_thread::sleep_for(5ms);
  if (!silent) {
    state.SkipWithError("no audio within 10 s");
    return;
  }
  const double first_output_ms =
      std::chrono::duration<double, std::milli>(first_output - since).count();
  state.counters["first_output_ms"] = first_output_ms;
  state.counters["first_audio_ms"] = first_output_ms + double(*silent) * 1000 / rate;
}

void VoiceHelper(benchmark::State& state, ServerKind kind) {
  for (auto _ : state) {
    LiveVoice live({kind});
    auto player = Play(live, 400, "speakers");
    auto child = live.Start("--stream");
    child->Write("{\"inputUID\": \"mic\"}\n");
    if (!child->WaitForError("probe-ready")) {
      state.SkipWithError(("the stream did not start: " + child->err()).c_str());
      break;
    }
    TimeFirstAudio(
        state, Clock::now(), [&] { return child->out(); }, 16000);
    child->CloseInput();
    child->Wait();
  }
}

void Probe(benchmark::State& state, ServerKind kind, const std::string& option) {
  for (auto _ : state) {
    LiveVoice live({kind});
    auto a = Play(live, 400, "speakers");
    auto b = Play(live, 1000, "speakers");
    const pid_t pid = option == "--observe-pid" ? a->pid() : b->pid();
    ChildProcess probe({{KESTRUNE_AEC_PROBE, option, std::to_string(pid)}, live.world()});
    if (!probe.WaitForError("\"event\":\"media-ready\"")) {
      state.SkipWithError(("the probe did not start: " + probe.err()).c_str());
      break;
    }
    TimeFirstAudio(
        state, Clock::now(), [&] { return probe.out(); }, 48000);
    probe.CloseInput();
    probe.Wait();
  }
}

std::string Slurp(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// A recorder of `source` started now, timed from its start; its recording is in the server's
// folder, removed with it.
void TimeRecorder(benchmark::State& state, LiveVoice& live, const std::string& source) {
  const std::string heard = live.server().folder() + "/heard.raw";
  const auto started = Clock::now();
  Player recorder({"parec", "--server=" + live.server().server(), "--device=" + source,
                   "--latency-msec=10", "--raw", "--format=s16le", "--rate=48000", "--channels=1"},
                  "", heard);
  TimeFirstAudio(
      state, started, [&] { return Slurp(heard); }, 48000);
}

void PublishedMicrophone(benchmark::State& state, ServerKind kind) {
  for (auto _ : state) {
    LiveVoice live({kind});
    const std::string out = live.server().folder() + "/bridge.out";
    Player bridge({"sh", "-c",
                   "exec env KESTRUNE_PLATFORM_WORLD=" + live.world() + " " + KESTRUNE_PLUGIN_HOST +
                       " --publish " + KESTRUNE_DRIVER_BUNDLE + " >" + out + " 2>&1"});
    if (!ChildProcess::Eventually([&] { return Slurp(out).starts_with("published"); })) {
      state.SkipWithError(("the bridge did not publish: " + Slurp(out)).c_str());
      break;
    }
    auto host = Play(live, 440, "app.kestrune.virtual-mic.output");
    TimeRecorder(state, live, "app.kestrune.virtual-mic");
  }
}

void PlainMicrophone(benchmark::State& state, ServerKind kind) {
  for (auto _ : state) {
    LiveVoice live({kind});
    auto player = Play(live, 400, "speakers");
    TimeRecorder(state, live, "mic");
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const ServerKind kind : {ServerKind::kPulseAudio, ServerKind::kPipeWire}) {
    const std::string server = kestrune::pulse::NameOf(kind);
    const auto once = [](benchmark::internal::Benchmark* b) {
      b->Iterations(1)->Unit(benchmark::kMillisecond);
    };
    once(benchmark::RegisterBenchmark(("VoiceHelper/" + server).c_str(), VoiceHelper, kind));
    for (const std::string option : {"--observe-pid", "--route-default-output"})
      once(benchmark::RegisterBenchmark(("Probe/" + server + "/" + option.substr(2)).c_str(), Probe,
                                        kind, option));
    once(benchmark::RegisterBenchmark(("PublishedMicrophone/" + server).c_str(),
                                      PublishedMicrophone, kind));
    once(
        benchmark::RegisterBenchmark(("PlainMicrophone/" + server).c_str(), PlainMicrophone, kind));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
