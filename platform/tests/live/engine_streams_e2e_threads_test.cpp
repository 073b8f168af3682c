// An engine's streams on a private sound server: what the render plays on the speakers comes back
// through the microphone after the streams' latencies; ending from inside a render; a server
// killed under a running pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "kestrune_pulse/engine_streams.h"
#include "kestrune_pulse/session.h"
#include "private_pulse_server.h"
#include "session_fixture.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using namespace kestrune::platform::live;
using kestrune::testing::runCommand;

using kestrune::testing::WaitUntil;

class LiveEngineStreams : public kestrune::testing::PrivateSessionTest {
 protected:
  // The latency the server has configured `sink` for (what it renders at once), in ms; -1 when
  // it does not say.
  double ConfiguredLatencyMs(const std::string& sink) {
    const std::string sinks = runCommand({"pactl", "--server=" + server.server(), "list", "sinks"});
    const size_t named = sinks.find("Name: " + sink + "\n");
    const size_t at = named == std::string::npos ? named : sinks.find("configured ", named);
    return at == std::string::npos ? -1.0 : std::stod(sinks.substr(at + 11)) / 1000.0;
  }
};

// The lag (in samples, from `min_lag` to `max_lag`) at which `heard` (a window) best matches
// `played` (the same window's samples and the `max_lag` before them), and the normalized
// correlation there.
std::pair<size_t, double> BestLag(const std::vector<float>& played, const std::vector<float>& heard,
                                  size_t min_lag, size_t max_lag) {
  size_t best = 0;
  double best_score = -1;
  for (size_t lag = min_lag; lag <= max_lag; ++lag) {
    double dot = 0, a = 0, b = 0;
    for (size_t i = 0; i < heard.size(); ++i) {
      const float p = played[i + max_lag - lag];
      dot += double(heard[i]) * p;
      a += double(heard[i]) * heard[i];
      b += double(p) * p;
    }
    double score = a > 0 && b > 0 ? dot / std::sqrt(a * b) : 0;
    if (score > best_score) best_score = score, best = lag;
  }
  return {best, best_score};
}

// Noise rendered on the speakers is heard by the microphone (the speakers' monitor) in the same
// render cycles' sample times, a steady delay later: the echo delay the pair reports from the
// streams' timing. Also when the microphone records at another rate than the render runs (the
// server resamples the recording, the queue reads it out at the render's rate).
TEST_F(LiveEngineStreams, TheMicrophoneHearsTheRenderAfterTheReportedLatencies) {
  struct Case {
    uint32_t input_rate;
    double min_score;
  } cases[] = {{0, 0.99}, {44100, 0.9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input_rate);
    constexpr size_t kMostSeconds = 40;
    // Guards what the render records; the render holds it through each cycle.
    std::mutex mutex;
    std::vector<float> played;
    std::vector<float> heard;
    struct Reported {
      size_t end;  // the render's sample time after the cycle
      EngineLatencies latencies;
    };
    std::vector<Reported> reported;  // one a cycle
    played.reserve(kMostSeconds * 48000);
    heard.reserve(kMostSeconds * 48000);
    reported.reserve(kMostSeconds * 100);
    size_t heard_frames = 0;
    size_t first_heard_at = 0;  // the render's sample time when the microphone was first heard
    std::minstd_rand noise(7);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    float smoothed = 0;
    EngineStreams* pair = nullptr;
    uint32_t rate = 0;
    std::vector<float> microphone(4800);
    std::string error;
    auto opened = EngineStreams::Open(
        *session, {"speakers", "mic", 0, c.input_rate},
        [&](float* out, size_t frames, uint32_t channels, uint64_t sample_time) {
          std::lock_guard lock(mutex);
          EXPECT_EQ(sample_time, played.size());
          for (size_t i = 0; i < frames; ++i) {
            // Noise below a quarter of the rate, so that resampling keeps it intact.
            smoothed = 0.5f * smoothed + 0.5f * uniform(noise);
            float v = smoothed;
            played.push_back(v);
            for (uint32_t ch = 0; ch < channels; ++ch) out[i * channels + ch] = v;
          }
          if (!pair) return;
          size_t got = pair->Hear(frames, rate, microphone.data());
          heard.resize(played.size() - frames);  // cycles before the pair was known heard nothing
          heard.insert(heard.end(), microphone.begin(), microphone.begin() + long(frames));
          reported.push_back({played.size(), pair->Latencies()});
          if (heard_frames == 0 && got > 0) first_heard_at = played.size();
          heard_frames += got;
        },
        [](const std::string& reason) { ADD_FAILURE() << reason; }, error);
    ASSERT_TRUE(opened) << error;
    {
      std::lock_guard lock(mutex);
      pair = opened.get();
      rate = pair->OutputRate();
    }
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(pair->OutputChannels(), 2u);
    EXPECT_EQ(pair->InputRate(), c.input_rate ? c.input_rate : 48000u);
    // PipeWire configures no latency for a null sink (it renders in the graph's cycles): there
    // the block is what the playback stream has reported as rendered and not yet played, at most.
    const double configured_block_ms = ConfiguredLatencyMs("speakers");
    double block_ms = configured_block_ms;

    // Quarter-second windows, judged as the render records them from the fifth second of hearing
    // on (when the queue may have cut its slack and the streams' timing settled), until 8 of the
    // latest 12 match: a loaded machine lengthens the run instead of failing it. In each, the
    // delay found by cross-correlation against the echo delay the pair reported during it. How
    // far the report may be off follows from what the server reports. The playback latency
    // counts what the sink has rendered and not yet played, from nothing up to a whole block (the
    // sink's configured latency) by when in the block the server's timing report was taken, while
    // the monitor hears a block as soon as it is rendered, and libpulse extrapolates from each
    // report until the next: long by up to a block. The record latency is the least reported
    // since the stream started, which leaves out the wait for its 10 ms fragment: short by up to
    // a cycle. And the reports move while the samples are on their way: by as much as they moved
    // within the window (on a loaded machine libpulse's extrapolations wander by tens of
    // milliseconds for seconds). So the delay must match within a block, a cycle and that spread
    // (20 ms with the speakers' 10 ms blocks on a steady machine: less than the rendered cycles'
    // wait, were it left out), and lie no lower than a block and that spread below the plain sum
    // of the latencies. The delay is looked for within 50 ms of the reported one, and further
    // when the reports spread further.
    const size_t window = rate / 4;
    const double cycle_ms = 10.0;
    const auto samples_of = [&](double ms) { return size_t(std::max(0.0, ms) * rate / 1000.0); };
    struct Median {
      double median;
      double spread;  // largest less smallest
    };
    auto median_of = [&](const std::vector<Reported>& in, auto of) {
      std::vector<double> values;
      for (const Reported& r : in) values.push_back(double(of(r.latencies)) / 1000.0);
      if (values.empty()) return Median{-1.0, 0.0};
      const auto [least, most] = std::minmax_element(values.begin(), values.end());
      const double spread = *most - *least;
      std::nth_element(values.begin(), values.begin() + long(values.size() / 2), values.end());
      return Median{values[values.size() / 2], spread};
    };
    std::vector<bool> verdicts;
    std::string missed;  // the windows that did not match, for the failure's message
    size_t end = 0;
    const auto matched_of_latest = [&] {
      const size_t from = verdicts.size() > 12 ? verdicts.size() - 12 : 0;
      return std::count(verdicts.begin() + long(from), verdicts.end(), true);
    };
    while (matched_of_latest() < 8) {
      ASSERT_LT(end, kMostSeconds * rate) << "windows judged: " << verdicts.size() << missed;
      // The next window, once it is recorded.
      std::vector<Reported> during;
      std::vector<float> heard_window;
      std::vector<float> played_window;
      size_t max_lag = 0;
      double echo_ms = 0;
      Median echo{};
      Median sum{};
      {
        std::unique_lock lock(mutex, std::defer_lock);
        const bool more = WaitUntil(
            [&] {
              std::lock_guard recorded(mutex);
              if (end == 0 && heard_frames > 0) end = first_heard_at + 5 * rate;
              return end > 0 && heard.size() >= end + window;
            },
            std::chrono::seconds(15));
        ASSERT_TRUE(more) << "the microphone heard " << heard_frames << " frames; windows judged "
                          << verdicts.size() << missed;
        lock.lock();
        end += window;
        for (const Reported& r : reported) {
          if (r.end > end - window && r.end <= end) during.push_back(r);
          if (configured_block_ms == 0.0)
            block_ms = std::max(block_ms, double(r.latencies.playback_us) / 1000.0);
        }
        echo = median_of(during, [](const EngineLatencies& l) { return l.echo_delay_us; });
        sum = median_of(during, [](const EngineLatencies& l) {
          return int64_t(l.playback_us + l.record_us + l.queued_us + l.rendered_us);
        });
        echo_ms = echo.median;
        max_lag = std::min(samples_of(echo_ms + 50 + echo.spread), end - window);
        heard_window.assign(heard.begin() + long(end - window), heard.begin() + long(end));
        played_window.assign(played.begin() + long(end - window - max_lag),
                             played.begin() + long(end));
      }
      ASSERT_GT(block_ms, 0.0);
      auto [lag, score] =
          BestLag(played_window, heard_window,
                  std::min(samples_of(echo_ms - 50 - echo.spread), max_lag), max_lag);
      const double measured_ms = 1000.0 * double(lag) / rate;
      const double slack_ms = block_ms + cycle_ms + echo.spread;
      const bool matches = score > c.min_score && std::abs(measured_ms - echo_ms) <= slack_ms &&
                           measured_ms >= sum.median - block_ms - echo.spread;
      verdicts.push_back(matches);
      if (verdicts.size() == 1 || !matches) {
        auto part = [&](uint64_t EngineLatencies::*of) {
          return std::to_string(
              median_of(during, [of](const EngineLatencies& l) { return l.*of; }).median);
        };
        const std::string text =
            "measured " + std::to_string(measured_ms) + " ms (score " + std::to_string(score) +
            "), echo delay " + std::to_string(echo_ms) + " ms (spread " +
            std::to_string(echo.spread) + " ms, blocks of " + std::to_string(block_ms) +
            " ms), latency sum " + std::to_string(sum.median) + " ms (playback " +
            part(&EngineLatencies::playback_us) + ", record " + part(&EngineLatencies::record_us) +
            ", queued " + part(&EngineLatencies::queued_us) + ", rendered " +
            part(&EngineLatencies::rendered_us) + ")";
        const std::string name =
            "window_" + std::to_string(c.input_rate) + "_" + std::to_string(verdicts.size() - 1);
        RecordProperty(name, text);
        if (!matches) missed += "\n  " + name + ": " + text;
      }
    }
    opened->End();
  }
}

// An engine restarting from its own render: it ends its pair there and opens a new one; the old
// render is not called again, the new one runs.
TEST_F(LiveEngineStreams, EndsFromInsideARenderAndOpensANewPairThere) {
  std::unique_ptr<EngineStreams> first;
  std::unique_ptr<EngineStreams> second;
  std::mutex mutex;
  std::atomic<int> first_cycles{0};
  std::atomic<int> first_after_end{0};
  std::atomic<bool> ended{false};
  std::atomic<int> second_cycles{0};
  std::string second_error;
  auto render_second = [&](float*, size_t, uint32_t, uint64_t) { second_cycles.fetch_add(1); };
  std::string error;
  std::unique_lock opening(mutex);  // the render reads `first` under it
  first = EngineStreams::Open(
      *session, {"speakers", "mic", 0, 0},
      [&](float*, size_t, uint32_t, uint64_t) {
        if (ended.load()) first_after_end.fetch_add(1);
        if (first_cycles.fetch_add(1) != 20) return;
        std::lock_guard lock(mutex);
        first->End();
        ended.store(true);
        second = EngineStreams::Open(*session, {"speakers", "mic", 0, 0}, render_second, {},
                                     second_error);
      },
      {}, error);
  opening.unlock();
  ASSERT_TRUE(first) << error;
  ASSERT_TRUE(WaitUntil([&] { return second_cycles.load() > 50; }))
      << second_error << " (first pair: " << first_cycles.load() << " cycles)";
  std::lock_guard lock(mutex);
  EXPECT_TRUE(second) << second_error;
  EXPECT_EQ(first_after_end.load(), 0);
  EXPECT_EQ(first_cycles.load(), 21);
  second.reset();
  first.reset();
}

TEST_F(LiveEngineStreams, AServerKilledUnderARunningPairEndsItOnce) {
  std::atomic<int> cycles{0};
  std::atomic<int> ended_calls{0};
  std::mutex mutex;
  std::string reason;
  std::string error;
  auto pair = EngineStreams::Open(
      *session, {"speakers", "mic", 0, 0},
      [&](float*, size_t, uint32_t, uint64_t) { cycles.fetch_add(1); },
      [&](const std::string& why) {
        std::lock_guard lock(mutex);
        reason = why;
        ended_calls.fetch_add(1);
      },
      error);
  ASSERT_TRUE(pair) << error;
  ASSERT_TRUE(WaitUntil([&] { return cycles.load() > 10; }));
  server.kill();
  ASSERT_TRUE(WaitUntil([&] { return ended_calls.load() > 0; }));
  std::this_thread::sleep_for(200ms);  // the other stream's end would be reported by now
  int cycles_at_end = cycles.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cycles.load(), cycles_at_end) << "rendering after the server went away";
  EXPECT_EQ(ended_calls.load(), 1);
  {
    std::lock_guard lock(mutex);
    EXPECT_NE(reason.find("ended"), std::string::npos) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
  }
  std::vector<float> microphone(480, 1.0f);
  pair->Hear(480, 48000, microphone.data());  // still answers, without blocking
  pair.reset();
}

// The microphone removed under a running pair: reported once, naming it; the output plays on until
// the owner ends the pair.
TEST_F(LiveEngineStreams, AMicrophoneRemovedUnderARunningPairIsReported) {
  std::atomic<int> cycles{0};
  std::atomic<int> ended_calls{0};
  std::mutex mutex;
  std::string reason;
  std::string error;
  auto pair = EngineStreams::Open(
      *session, {"speakers", "mic", 0, 0},
      [&](float*, size_t, uint32_t, uint64_t) { cycles.fetch_add(1); },
      [&](const std::string& why) {
        std::lock_guard lock(mutex);
        reason = why;
        ended_calls.fetch_add(1);
      },
      error);
  ASSERT_TRUE(pair) << error;
  ASSERT_TRUE(WaitUntil([&] { return cycles.load() > 10; }));
  int status = -1;
  std::string out = kestrune::testing::runCommand(
      {"pactl", "--server=" + server.server(), "unload-module", "module-remap-source"}, &status);
  ASSERT_EQ(status, 0) << out;
  ASSERT_TRUE(WaitUntil([&] { return ended_calls.load() > 0; }));
  const int cycles_at_end = cycles.load();
  ASSERT_TRUE(WaitUntil([&] { return cycles.load() > cycles_at_end + 10; }))
      << "the output stopped with the microphone";
  pair->End();
  EXPECT_EQ(ended_calls.load(), 1);
  std::lock_guard lock(mutex);
  EXPECT_EQ(reason.rfind("stream on \"mic\" ended: ", 0), 0u) << reason;
}

TEST_F(LiveEngineStreams, UnknownDevicesAreRefusedWithOneLine) {
  struct Case {
    EngineStreamsConfig config;
    const char* problem;
  } cases[] = {
      {{"nowhere", "", 0, 0}, "no output device \"nowhere\" on the sound server"},
      {{"speakers", "speakers.monitor", 0, 0},
       "no input device \"speakers.monitor\" on the sound server"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(EngineStreams::Open(
        *session, c.config, [](float*, size_t, uint32_t, uint64_t) {}, {}, error));
    EXPECT_EQ(error, c.problem);
  }
  // Without a microphone the render hears silence.
  std::string error;
  std::atomic<int> cycles{0};
  std::atomic<bool> silent{true};
  EngineStreams* pair = nullptr;
  std::atomic<bool> ready{false};
  auto opened = EngineStreams::Open(
      *session, {"room", "", 0, 0},
      [&](float*, size_t frames, uint32_t channels, uint64_t) {
        EXPECT_EQ(frames, 441u);
        EXPECT_EQ(channels, 2u);
        if (!ready.load()) return;
        std::vector<float> microphone(frames, 1.0f);
        if (pair->Hear(frames, 44100, microphone.data()) != 0) silent.store(false);
        for (float v : microphone)
          if (v != 0.0f) silent.store(false);
        cycles.fetch_add(1);
      },
      {}, error);
  ASSERT_TRUE(opened) << error;
  pair = opened.get();
  ready.store(true);
  ASSERT_TRUE(WaitUntil([&] { return cycles.load() > 5; }));
  opened.reset();
  EXPECT_TRUE(silent.load());
}

}  // namespace
