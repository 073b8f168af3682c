// The voice helper on a private sound server of the benchmark's own, and beside it (same server
// fixture, same method, same run) the echo canceller a user of that server would load instead:
// the server's module-echo-cancel with its webrtc method (server_canceller.h; "webrtc" with its
// defaults, "webrtc_fixed_gain" with its analog gain control off), recorded and fed by a plain
// client. Every case runs on PulseAudio and on PipeWire (the fixture's two kinds), each on a
// server of its own.
//
// WholeHelper: the real program streaming the server's microphone for 10 s, once it runs steadily,
// while its speech (JSON) and media (binary frames) channels play talk every 100 ms; counters: its
// processor time (user + system, every thread) as a share of one core, and the sound server's
// beside it. ServerCancellerCpu: the server's processor time while a plain client records the
// module's source and plays talk into its sink. Both measure first, on the same server and path, a
// plain client recording the microphone at 16 kHz and playing talk, as a program that cancels no
// echo would: the server's extra time is what the helper's or the module's streams cost it beyond
// that client's (less for the helper, which records at the device's rate and converts it itself).
//
// ClickLatency: the benchmark, as another process, plays a click on the speakers every 200 ms and
// records what the microphone hears as a plain client would (10 ms fragments) while the helper
// streams it, or while a plain client records the module's source; for each click, how much later
// its onset reached the helper's standard output (or that recording) than the plain recording.
// Counters: the median and 99th percentile of that added latency, and the microphone's own latency
// as the server reports it, and the latency it was configured for (medians of six samples).
//
// EchoRemoval: far-end talk played by the helper (or into the module's sink), its level in the
// capture with voice processing bypassed (what the microphone hears, for the module) over its
// level processed, in dB, on the fixture's exact echo path (drifting:0) and with a loopback module
// in the path (drifting:1: the far end plays to a second sink whose monitor a loopback carries to
// the speakers, resampling adaptively); then a near-end talker (speech from another process on the
// speakers, which the canceller has no reference of): its level processed over bypassed, in dB
// (0: kept whole); and how fast the echo's delay moved during the talk, in ppm.
#include <benchmark/benchmark.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../voice-audio/process_cpu.h"
#include "click_onsets.h"
#include "echo_drift.h"
#include "live_voice.h"
#include "pulse_recorder.h"
#include "server_canceller.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start + 1));
  return lines;
}

// A binary media frame of 16-bit PCM at 48 kHz.
std::string MediaFrame(uint32_t id, const std::string& pcm) {
  std::string header(12, '\0');
  for (int i = 0; i < 4; ++i) {
    header[2 + i] = static_cast<char>(id >> (8 * i));
    header[6 + i] = static_cast<char>(48000u >> (8 * i));
  }
  header[10] = static_cast<char>(pcm.size() & 0xff);
  header[11] = static_cast<char>(pcm.size() >> 8);
  return header + pcm;
}

using kestrune::pulse::ServerKind;

// The helper, or the server's canceller with its defaults or with its analog gain control off.
enum class Canceller { kVoiceHelper, kWebrtc, kWebrtcFixedGain };

// Processor time of every process of the server so far, in seconds.
double ServerCpuSeconds(LiveVoice& live) {
  double seconds = 0;
  for (pid_t pid : live.server().pids()) seconds += CpuSeconds(pid);
  return seconds;
}

// The drifting echo path, and the server's canceller on it.
std::unique_ptr<ServerCanceller> LoadServerCanceller(LiveVoice& live, Canceller canceller) {
  LoopBackFarSink(live);
  return std::make_unique<ServerCanceller>(live, canceller == Canceller::kWebrtc);
}

constexpr auto kMeasured = 10s;

// The server's processor time, as a share of one core, while a plain client records `source` at
// 16 kHz and talk plays on `sink` from another process; after a second of warm-up.
double PlainClientServerCpu(LiveVoice& live, const std::string& source, const std::string& sink) {
  PulseRecorder recorder(live.server().server(), source, 16000);
  auto talker = live.Talker(Talk(1.0 + 10.0, 48000, 99), 48000, sink);
  std::this_thread::sleep_for(1s);
  const double before = ServerCpuSeconds(live);
  const auto begin = Clock::now();
  std::this_thread::sleep_for(kMeasured);
  const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
  const double percent = 100.0 * (ServerCpuSeconds(live) - before) / wall;
  return recorder.ok() && recorder.size() > 16000 ? percent : -1;
}

void WholeHelper(benchmark::State& state, ServerKind kind) {
  for (auto _ : state) {
    LiveVoice live({kind});
    const double plain = PlainClientServerCpu(live, "mic", "speakers");
    auto child = live.Stream();
    if (child->out_size() < 320 || plain < 0) {
      state.SkipWithError(("the stream did not start: " + child->err()).c_str());
      break;
    }
    int blocks = 0;
    const std::vector<std::string> speech = Lines(PlayCommands(Talk(10.0), blocks));
    const std::string media = Talk(10.0, 48000, 99);
    // Past the set-up and the idle null sink's first long block (up to 2 s of microphone at once,
    // all of which the helper processes): 3 s of frames delivered, then a second more.
    child->WaitForOutput(3 * 32000);
    std::this_thread::sleep_for(1s);
    const double helper_before = CpuSeconds(child->pid());
    const double server_before = ServerCpuSeconds(live);
    const auto begin = Clock::now();
    for (size_t i = 0; i < speech.size(); ++i) {
      child->Write(speech[i] + MediaFrame(uint32_t(i), media.substr(i * 9600, 9600)));
      std::this_thread::sleep_until(begin + 100ms * (i + 1));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    const double helper = CpuSeconds(child->pid()) - helper_before;
    const double server = ServerCpuSeconds(live) - server_before;
    child->CloseInput();
    if (child->Wait() != 0) state.SkipWithError(("the stream failed: " + child->err()).c_str());
    state.SetIterationTime(wall);
    state.counters["helper_cpu_percent_of_one_core"] = 100.0 * helper / wall;
    state.counters["server_cpu_percent_of_one_core"] = 100.0 * server / wall;
    state.counters["server_plain_client_cpu_percent_of_one_core"] = plain;
    state.counters["server_extra_cpu_percent_of_one_core"] = 100.0 * server / wall - plain;
  }
}

void ServerCancellerCpu(benchmark::State& state, ServerKind kind) {
  for (auto _ : state) {
    LiveVoice live({kind});
    // The module keeps processing while it is loaded, whoever records: the plain client first.
    LoopBackFarSink(live);
    const double plain = PlainClientServerCpu(live, "mic", "far");
    ServerCanceller canceller(live, true);
    const double with_module =
        PlainClientServerCpu(live, ServerCanceller::kSource, ServerCanceller::kSink);
    if (!canceller.ok() || plain < 0 || with_module < 0) {
      state.SkipWithError("the server's canceller did not load or record");
      break;
    }
    state.counters["server_cpu_percent_of_one_core"] = with_module;
    state.counters["server_plain_client_cpu_percent_of_one_core"] = plain;
    state.counters["server_extra_cpu_percent_of_one_core"] = with_module - plain;
  }
}

// The microphone's latency as the server reports it: "Latency: <reported> usec, configured
// <configured> usec" of the source, in ms.
struct SourceLatency {
  double reported = -1, configured = -1;
};
SourceLatency MicrophoneLatency(LiveVoice& live) {
  const std::string sources = live.Pactl({"list", "sources"});
  const size_t mic = sources.find("Name: mic\n");
  const size_t at = sources.find("Latency: ", mic);
  const size_t configured = sources.find("configured ", at);
  if (mic == std::string::npos || at == std::string::npos || configured == std::string::npos)
    return {};
  return {std::stod(sources.substr(at + 9)) / 1000.0,
          std::stod(sources.substr(configured + 11)) / 1000.0};
}

void ClickLatency(benchmark::State& state, ServerKind kind, Canceller canceller) {
  constexpr int kClicks = 60;
  for (auto _ : state) {
    LiveVoice live({kind});
    const std::string& server = live.server().server();
    // What the canceller delivers: the helper's standard output, or a recording of the module's
    // source.
    std::unique_ptr<ChildProcess> child;
    std::unique_ptr<ServerCanceller> module;
    std::unique_ptr<PulseRecorder> processed;
    if (canceller == Canceller::kVoiceHelper) {
      child = live.Stream();
      if (child->out_size() < 320) {
        state.SkipWithError(("the stream did not start: " + child->err()).c_str());
        break;
      }
    } else {
      module = LoadServerCanceller(live, canceller);
      processed = std::make_unique<PulseRecorder>(server, ServerCanceller::kSource, 16000);
      if (!module->ok() || !processed->ok()) {
        state.SkipWithError("the server's canceller did not load or record");
        break;
      }
    }
    PulseRecorder reference(server, child ? "mic" : ServerCanceller::kHeard, 48000);
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
    const pa_buffer_attr play_attr{uint32_t(-1), 1920, uint32_t(-1), 480, uint32_t(-1)};
    int error = 0;
    pa_simple* player = pa_simple_new(server.c_str(), "clicks", PA_STREAM_PLAYBACK, "speakers",
                                      "clicks", &spec, nullptr, &play_attr, &error);
    if (!reference.ok() || player == nullptr) {
      state.SkipWithError("the benchmark's own streams did not open");
      break;
    }

    // The arrival of the helper's frames.
    std::atomic<bool> done{false};
    click::Blocks helper_blocks;
    std::thread watch([&] {
      if (!child) return;
      size_t seen = child->out_size();
      while (!done.load(std::memory_order_relaxed)) {
        if (!child->WaitForOutput(seen + 1, 100ms)) continue;
        seen = child->out_size();
        helper_blocks.emplace_back(Clock::now(), seen / 2);
      }
    });

    const std::string block = click::ClickBlock();
    const std::string silence(2 * 9600, '\0');
    pa_simple_write(player, silence.data(), silence.size(), nullptr);
    std::vector<double> source_latency_ms, configured_latency_ms;
    for (int i = 0; i < kClicks; ++i) {
      pa_simple_write(player, block.data(), block.size(), nullptr);
      if (i % 10 == 5) {
        const SourceLatency latency = MicrophoneLatency(live);
        source_latency_ms.push_back(latency.reported);
        configured_latency_ms.push_back(latency.configured);
      }
    }
    pa_simple_drain(player, nullptr);
    std::this_thread::sleep_for(300ms);
    done = true;
    watch.join();
    reference.Stop();
    pa_simple_free(player);
    if (child) {
      child->CloseInput();
      child->Wait();
    } else {
      processed->Stop();
    }

    const std::vector<Clock::time_point> heard =
        click::Onsets(reference.samples(), 48000, reference.blocks());
    // The helper's frames start with the stream; its blocks count from its first sample.
    const std::vector<Clock::time_point> delivered =
        child ? click::Onsets(Samples(child->out()), 16000, helper_blocks)
              : click::Onsets(processed->samples(), 16000, processed->blocks());
    if (heard.size() != size_t(kClicks) || delivered.size() != size_t(kClicks)) {
      state.SkipWithError(("clicks heard by the reference / delivered by the canceller: " +
                           std::to_string(heard.size()) + " / " + std::to_string(delivered.size()))
                              .c_str());
      break;
    }
    std::vector<double> added_ms;
    for (int i = 0; i < kClicks; ++i)
      added_ms.push_back(
          std::chrono::duration<double, std::milli>(delivered[i] - heard[i]).count());
    state.counters["added_median_ms"] = click::Percentile(added_ms, 0.5);
    state.counters["added_p99_ms"] = click::Percentile(added_ms, 0.99);
    state.counters["source_latency_median_ms"] = click::Percentile(source_latency_ms, 0.5);
    state.counters["source_configured_latency_ms"] = click::Percentile(configured_latency_ms, 0.5);
  }
}

constexpr double kFarSeconds = 8.0;

// The near-end talker: speech spoken by espeak-ng, 16-bit mono at 48 kHz (about 5 s). Real speech,
// not the shaped noise of Talk, since a canceller's noise suppressor rightly takes such noise out.
const std::string& NearEndSpeech() {
  static const std::string pcm = kestrune::testing::runCommand(
      {"sh", "-c",
       "espeak-ng -v en -s 150 --stdout 'The quick brown fox jumps over the lazy dog, and then it "
       "runs away.' | sox -t wav - -t raw -r 48000 -e signed -b 16 -c 1 - vol 0.5"});
  return pcm;
}

// What one run of far-end talk and then a near-end talker left, processed and bypassed: the
// captures at 16 kHz and where each part began in them.
struct BothEnds {
  TalkRun processed, bypassed;
};

BothEnds HelperBothEnds(LiveVoice& live) {
  return {RunTalk(live, false, kFarSeconds, 0, NearEndSpeech()),
          RunTalk(live, true, kFarSeconds, 0, NearEndSpeech())};
}

// The server's canceller on the drifting path: its source and what the microphone hears recorded
// at once, the far end played into its sink, the near end on the speakers.
BothEnds ServerBothEnds(LiveVoice& live, Canceller which) {
  BothEnds ends;
  const auto canceller = LoadServerCanceller(live, which);
  const std::string& server = live.server().server();
  PulseRecorder processed(server, ServerCanceller::kSource, 16000),
      bypassed(server, ServerCanceller::kHeard, 16000);
  if (!canceller->ok() || !processed.ok() || !bypassed.ok()) {
    ends.processed.err = "the server's canceller did not load or record";
    return ends;
  }
  std::this_thread::sleep_for(500ms);
  ends.processed.far_start = processed.size(), ends.bypassed.far_start = bypassed.size();
  live.Talker(Talk(kFarSeconds), 16000, ServerCanceller::kSink)->wait();
  std::this_thread::sleep_for(300ms);
  ends.processed.near_start = processed.size(), ends.bypassed.near_start = bypassed.size();
  live.Talker(NearEndSpeech(), 48000)->wait();
  std::this_thread::sleep_for(300ms);
  processed.Stop();
  bypassed.Stop();
  for (auto [run, recorder] :
       {std::pair{&ends.processed, &processed}, {&ends.bypassed, &bypassed}}) {
    run->capture = recorder->samples();
    run->status = 0;
  }
  return ends;
}

void EchoRemoval(benchmark::State& state, ServerKind kind, Canceller canceller) {
  const bool drifting = state.range(0) != 0;
  for (auto _ : state) {
    LiveVoice live({kind});
    if (drifting && canceller == Canceller::kVoiceHelper) LoopBackFarSink(live);
    const BothEnds ends = canceller == Canceller::kVoiceHelper ? HelperBothEnds(live)
                                                               : ServerBothEnds(live, canceller);
    if (ends.processed.status != 0 || ends.bypassed.status != 0 || NearEndSpeech().empty()) {
      state.SkipWithError(
          ("a stream failed, or no speech: " + ends.processed.err + ends.bypassed.err).c_str());
      break;
    }
    // The far end from its second second on, when the canceller has converged; the near end
    // whole.
    auto far = [&](const TalkRun& run) {
      return Rms(run.capture, run.far_start + 2 * 16000,
                 run.far_start + size_t(kFarSeconds * 16000));
    };
    auto near = [&](const TalkRun& run) {
      return Rms(run.capture, run.near_start, run.capture.size());
    };
    state.counters["echo_level_bypassed"] = far(ends.bypassed);
    state.counters["echo_level_processed"] = far(ends.processed);
    state.counters["removed_db"] = 20 * std::log10(far(ends.bypassed) / far(ends.processed));
    state.counters["near_end_kept_db"] =
        20 * std::log10(near(ends.processed) / near(ends.bypassed));
    state.counters["echo_drift_ppm"] =
        EchoDriftPpm(ends.bypassed.capture, ends.bypassed.far_start, Samples(Talk(kFarSeconds)));
  }
}

}  // namespace

// Every case on PulseAudio, then on PipeWire. The server's canceller runs only on the drifting
// echo path (server_canceller.h tells why), and its gain control is switched off only on
// PulseAudio, whose module takes that argument.
int main(int argc, char** argv) {
  for (const ServerKind kind : {ServerKind::kPulseAudio, ServerKind::kPipeWire}) {
    const std::string server = kestrune::pulse::NameOf(kind);
    const auto once = [](benchmark::internal::Benchmark* b) {
      return b->Iterations(1)->Unit(benchmark::kSecond);
    };
    once(benchmark::RegisterBenchmark(("WholeHelper/" + server).c_str(), WholeHelper, kind))
        ->UseManualTime();
    once(benchmark::RegisterBenchmark(("ServerCancellerCpu/" + server).c_str(), ServerCancellerCpu,
                                      kind));
    std::vector<std::pair<std::string, Canceller>> cancellers = {
        {"voice_helper", Canceller::kVoiceHelper}, {"webrtc", Canceller::kWebrtc}};
    if (kind == ServerKind::kPulseAudio)
      cancellers.emplace_back("webrtc_fixed_gain", Canceller::kWebrtcFixedGain);
    for (const auto& [name, canceller] : cancellers)
      once(benchmark::RegisterBenchmark(("ClickLatency/" + server + "/" + name).c_str(),
                                        ClickLatency, kind, canceller));
    for (const auto& [name, canceller] : cancellers) {
      auto* echo = once(benchmark::RegisterBenchmark(("EchoRemoval/" + server + "/" + name).c_str(),
                                                     EchoRemoval, kind, canceller))
                       ->ArgName("drifting");
      if (canceller == Canceller::kVoiceHelper) echo->Arg(0);
      echo->Arg(1);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
