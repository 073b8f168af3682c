// The voice helper on a private sound server of the benchmark's own.
//
// WholeHelper: the real program streaming the server's microphone for 10 s, once it runs steadily,
// while its speech (JSON) and media (binary frames) channels play talk every 100 ms; counters: its
// processor time (user + system, every thread) as a share of one core, and the sound server's
// beside it.
//
// ClickLatency: the benchmark, as another process, plays a click on the speakers every 200 ms and
// records the microphone itself as a plain client would (10 ms fragments) while the helper streams
// it; for each click, how much later its onset reached the helper's standard output than that
// reference recording. Counters: the median and 99th percentile of that added latency, and the
// microphone's own latency as the server reports it, and the latency it was configured for
// (medians of six samples during the run).
//
// EchoRemoval: far-end talk played by the helper, its level in the capture with voice processing
// bypassed over its level processed, in dB, on the fixture's exact echo path (drifting:0) and
// with a loopback module in the path (drifting:1: the helper plays to a second sink whose monitor
// a loopback carries to the speakers, resampling adaptively); and how fast the echo's delay moved
// during the talk, in ppm (from the bypassed run).
#include <benchmark/benchmark.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../voice-audio/process_cpu.h"
#include "live_voice.h"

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

void WholeHelper(benchmark::State& state) {
  for (auto _ : state) {
    LiveVoice live;
    auto child = live.Stream();
    if (child->out_size() < 320) {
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
    const double server_before = CpuSeconds(live.server().pid());
    const auto begin = Clock::now();
    for (size_t i = 0; i < speech.size(); ++i) {
      child->Write(speech[i] + MediaFrame(uint32_t(i), media.substr(i * 9600, 9600)));
      std::this_thread::sleep_until(begin + 100ms * (i + 1));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    const double helper = CpuSeconds(child->pid()) - helper_before;
    const double server = CpuSeconds(live.server().pid()) - server_before;
    child->CloseInput();
    if (child->Wait() != 0) state.SkipWithError(("the stream failed: " + child->err()).c_str());
    state.SetIterationTime(wall);
    state.counters["helper_cpu_percent_of_one_core"] = 100.0 * helper / wall;
    state.counters["server_cpu_percent_of_one_core"] = 100.0 * server / wall;
  }
}
BENCHMARK(WholeHelper)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// When each click's onset was delivered: `blocks` are (arrival time, samples delivered so far)
// of a stream whose samples are `x`; the onset's time is its block's arrival less the samples
// after it in that block.
std::vector<Clock::time_point> Onsets(
    const std::vector<float>& x, double rate,
    const std::vector<std::pair<Clock::time_point, size_t>>& blocks) {
  std::vector<Clock::time_point> onsets;
  size_t block = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) < 0.1f) continue;
    while (block < blocks.size() && blocks[block].second <= i) ++block;
    if (block == blocks.size()) break;
    const double after = double(blocks[block].second - i) / rate;
    onsets.push_back(blocks[block].first - std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(after)));
    i += size_t(0.1 * rate);  // past the click
  }
  return onsets;
}

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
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

void ClickLatency(benchmark::State& state) {
  constexpr int kClicks = 60;
  for (auto _ : state) {
    LiveVoice live;
    auto child = live.Stream();
    if (child->out_size() < 320) {
      state.SkipWithError(("the stream did not start: " + child->err()).c_str());
      break;
    }
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
    const pa_buffer_attr record_attr{uint32_t(-1), uint32_t(-1), uint32_t(-1), uint32_t(-1), 960};
    const pa_buffer_attr play_attr{uint32_t(-1), 1920, uint32_t(-1), 480, uint32_t(-1)};
    int error = 0;
    const char* server = live.server().server().c_str();
    pa_simple* recorder = pa_simple_new(server, "latency-reference", PA_STREAM_RECORD, "mic",
                                        "reference", &spec, nullptr, &record_attr, &error);
    pa_simple* player = pa_simple_new(server, "clicks", PA_STREAM_PLAYBACK, "speakers", "clicks",
                                      &spec, nullptr, &play_attr, &error);
    if (recorder == nullptr || player == nullptr) {
      state.SkipWithError("the benchmark's own streams did not open");
      break;
    }

    // The reference recording, and the arrival of the helper's frames.
    std::atomic<bool> done{false};
    std::vector<float> reference;
    std::vector<std::pair<Clock::time_point, size_t>> reference_blocks, helper_blocks;
    std::thread record([&] {
      std::string chunk(960, '\0');
      while (!done.load(std::memory_order_relaxed)) {
        if (pa_simple_read(recorder, chunk.data(), chunk.size(), nullptr) < 0) break;
        const auto now = Clock::now();
        const std::vector<float> samples = Samples(chunk);
        reference.insert(reference.end(), samples.begin(), samples.end());
        reference_blocks.emplace_back(now, reference.size());
      }
    });
    std::thread watch([&] {
      size_t seen = child->out_size();
      while (!done.load(std::memory_order_relaxed)) {
        if (!child->WaitForOutput(seen + 1, 100ms)) continue;
        seen = child->out_size();
        helper_blocks.emplace_back(Clock::now(), seen / 2);
      }
    });

    // 200 ms blocks, each starting with a 2 ms burst of 2 kHz.
    std::string block(2 * 9600, '\0');
    for (int i = 0; i < 96; ++i) {
      const auto v = static_cast<int16_t>(16000 * std::sin(2 * M_PI * 2000.0 * i / 48000));
      block[2 * i] = static_cast<char>(v & 0xff);
      block[2 * i + 1] = static_cast<char>(static_cast<uint16_t>(v) >> 8);
    }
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
    record.join();
    pa_simple_free(player);
    pa_simple_free(recorder);
    child->CloseInput();
    child->Wait();

    const std::vector<Clock::time_point> heard = Onsets(reference, 48000, reference_blocks);
    // The helper's frames start with the stream; its blocks count from its first sample.
    const std::vector<Clock::time_point> delivered =
        Onsets(Samples(child->out()), 16000, helper_blocks);
    if (heard.size() != size_t(kClicks) || delivered.size() != size_t(kClicks)) {
      state.SkipWithError(("clicks heard by the reference / delivered by the helper: " +
                           std::to_string(heard.size()) + " / " + std::to_string(delivered.size()))
                              .c_str());
      break;
    }
    std::vector<double> added_ms;
    for (int i = 0; i < kClicks; ++i)
      added_ms.push_back(
          std::chrono::duration<double, std::milli>(delivered[i] - heard[i]).count());
    state.counters["added_median_ms"] = Percentile(added_ms, 0.5);
    state.counters["added_p99_ms"] = Percentile(added_ms, 0.99);
    state.counters["source_latency_median_ms"] = Percentile(source_latency_ms, 0.5);
    state.counters["source_configured_latency_ms"] = Percentile(configured_latency_ms, 0.5);
  }
}
BENCHMARK(ClickLatency)->Iterations(1)->Unit(benchmark::kSecond);

// Where `played` (16 kHz) is best heard in `capture` around `at` (samples into `played`, which
// began at `start` in `capture`): the echo's delay in samples, to a fraction by a parabola through
// the peak of the cross-correlation over one second.
double EchoLagAt(const std::vector<float>& capture, size_t start, const std::vector<float>& played,
                 size_t at) {
  constexpr size_t kWindow = 16000, kMaxLag = 4800;
  std::vector<double> score(kMaxLag);
  for (size_t lag = 0; lag < kMaxLag; ++lag) {
    double dot = 0;
    for (size_t i = at; i < at + kWindow && start + i + lag < capture.size(); ++i)
      dot += double(played[i]) * capture[start + i + lag];
    score[lag] = dot;
  }
  const size_t peak = size_t(std::max_element(score.begin(), score.end()) - score.begin());
  if (peak == 0 || peak + 1 == kMaxLag) return double(peak);
  const double left = score[peak - 1], mid = score[peak], right = score[peak + 1];
  const double curve = left - 2 * mid + right;
  return double(peak) + (curve < 0 ? 0.5 * (left - right) / curve : 0.0);
}

// How fast the echo's delay moved while the talk played, in parts per million of elapsed time:
// the slope of the delay found in four one-second windows, fitted by least squares.
double EchoDriftPpm(const TalkRun& run, const std::vector<float>& played) {
  double sum_t = 0, sum_lag = 0, sum_tt = 0, sum_tlag = 0;
  const double at_seconds[] = {1.0, 3.0, 5.0, 6.5};
  for (double t : at_seconds) {
    const double lag = EchoLagAt(run.capture, run.far_start, played, size_t(t * 16000));
    sum_t += t, sum_lag += lag, sum_tt += t * t, sum_tlag += t * lag;
  }
  const double n = std::size(at_seconds);
  const double slope = (n * sum_tlag - sum_t * sum_lag) / (n * sum_tt - sum_t * sum_t);
  return slope / 16000 * 1e6;  // samples a second, as a share of a second's samples
}

void EchoRemoval(benchmark::State& state) {
  const bool drifting = state.range(0) != 0;
  for (auto _ : state) {
    LiveVoice live;
    if (drifting) {
      live.Pactl({"load-module", "module-null-sink", "sink_name=far", "rate=48000", "channels=2",
                  "sink_properties='device.bus=pci device.description=Far'"});
      live.Pactl({"load-module", "module-loopback", "source=far.monitor", "sink=speakers",
                  "latency_msec=30"});
      live.Pactl({"set-default-sink", "far"});
    }
    constexpr double kSeconds = 8.0;
    const TalkRun processed = RunTalk(live, false, kSeconds, 0);
    const TalkRun bypassed = RunTalk(live, true, kSeconds, 0);
    if (processed.status != 0 || bypassed.status != 0) {
      state.SkipWithError(("a stream failed: " + processed.err + bypassed.err).c_str());
      break;
    }
    // From the second second on, when the canceller has converged.
    auto level = [&](const TalkRun& run) {
      return Rms(run.capture, run.far_start + 2 * 16000, run.far_start + size_t(kSeconds * 16000));
    };
    state.counters["echo_level_bypassed"] = level(bypassed);
    state.counters["echo_level_processed"] = level(processed);
    state.counters["removed_db"] = 20 * std::log10(level(bypassed) / level(processed));
    state.counters["echo_drift_ppm"] = EchoDriftPpm(bypassed, Samples(Talk(kSeconds)));
  }
}
BENCHMARK(EchoRemoval)
    ->ArgName("drifting")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
