// Cost of the sparse echo mode: a 10 ms frame through the library before and after the fit, the
// one frame that runs a full fit (sixteen selection steps), and, for comparison, the same
// sixteen correlations over all 5601 lags computed directly in the time domain.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "estimator/sparse_echo.h"
#include "kestrune_aec.h"

namespace {

using kestrune::aec::SparseEcho;

constexpr int kFrame = SparseEcho::kFrameSize;
constexpr int kFitFrame = SparseEcho::kFirstFitFrame;  // frames before the fitting one
constexpr int kLags = SparseEcho::kMaxDelay + 1;
constexpr int kSpan = SparseEcho::kFitSize;

// A noise-like render and a capture holding sixteen echoes of it, at `rate`.
struct Scene {
  Scene(int rate, int frames) : frame(rate / 100) {
    const int factor = rate / 16000;
    render.resize(static_cast<size_t>(frames * frame));
    capture.assign(render.size(), 0.0f);
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> uniform(-0.2f, 0.2f);
    for (float& x : render) x = uniform(rng);
    for (int i = 0; i < SparseEcho::kMaxTaps; ++i) {
      const size_t delay = static_cast<size_t>((90 + 170 * i) * factor);
      const float gain = 0.1f - 0.003f * static_cast<float>(i);
      for (size_t n = delay; n < capture.size(); ++n) capture[n] += gain * render[n - delay];
    }
  }
  const float* Render(int f) const { return &render[static_cast<size_t>(f * frame)]; }
  const float* Capture(int f) const { return &capture[static_cast<size_t>(f * frame)]; }

  int frame;
  std::vector<float> render, capture;
};

// One 10 ms frame of mode 3 through the library; state.range(0) is the rate, state.range(1)
// whether the estimator has fitted its taps.
void Mode3Frame(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const bool fitted = state.range(1) != 0;
  const Scene scene(rate, 100);
  KestruneAecProcessor* p = kestrune_aec_create(rate, 3);
  std::array<float, 160> out{};
  const std::vector<float> silence(static_cast<size_t>(scene.frame), 0.0f);
  int f = 0;
  // A silent render never fits; an echo scene fits on the 41st frame.
  auto render = [&](int i) { return fitted ? scene.Render(i) : silence.data(); };
  for (; f <= kFitFrame; ++f) {
    kestrune_aec_process(p, render(f), scene.Capture(f), out.data(), scene.frame, 160, 0);
  }
  if (kestrune_aec_bootstrap_ready(p) != (fitted ? 1 : 0)) state.SkipWithError("fit state");
  for (auto _ : state) {
    const int i = kFitFrame + 1 + f++ % 50;
    benchmark::DoNotOptimize(
        kestrune_aec_process(p, render(i), scene.Capture(i), out.data(), scene.frame, 160, 0));
  }
  kestrune_aec_destroy(p);
}
BENCHMARK(Mode3Frame)
    ->ArgNames({"rate", "fitted"})
    ->Args({48000, 0})
    ->Args({48000, 1})
    ->Args({16000, 0})
    ->Args({16000, 1})
    ->Unit(benchmark::kMicrosecond);

// The estimator's 41st frame, which runs the fit: sixteen selection steps on 16384-point
// transforms, sixteen solves and the hold-out check.
void FitFrame(benchmark::State& state) {
  const Scene scene(16000, kFitFrame + 1);
  auto echo = std::make_unique<SparseEcho>();
  std::array<float, kFrame> out{};
  for (auto _ : state) {
    state.PauseTiming();
    echo->Clear();
    for (int f = 0; f < kFitFrame; ++f)
      echo->Process(scene.Render(f), scene.Capture(f), out.data());
    state.ResumeTiming();
    echo->Process(scene.Render(kFitFrame), scene.Capture(kFitFrame), out.data());
  }
  if (echo->tap_count() != SparseEcho::kMaxTaps) state.SkipWithError("not a sixteen-tap fit");
}
BENCHMARK(FitFrame)->Unit(benchmark::kMicrosecond);

// The sixteen correlations of a fit computed directly: for each lag L of 0..5600, the sum of
// R[L + n] x W[n] over the 3200 training samples.
void DirectCorrelation(benchmark::State& state) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> uniform(-0.2, 0.2);
  std::vector<double> reference(kLags - 1 + kSpan);
  for (double& x : reference) x = uniform(rng);
  std::vector<std::vector<double>> residuals(SparseEcho::kMaxTaps, std::vector<double>(kSpan));
  for (auto& w : residuals) {
    for (double& x : w) x = uniform(rng);
  }
  std::vector<double> correlation(kLags);
  for (auto _ : state) {
    for (const std::vector<double>& w : residuals) {
      for (int lag = 0; lag < kLags; ++lag) {
        double sum = 0.0;
        for (int n = 0; n < kSpan; ++n) sum += reference[lag + n] * w[n];
        correlation[lag] = sum;
      }
      benchmark::DoNotOptimize(correlation.data());
      benchmark::ClobberMemory();
    }
  }
}
BENCHMARK(DirectCorrelation)->Unit(benchmark::kMillisecond);

// The console table, then the figures that matter side by side: wall-clock time, and CPU time,
// which a busy machine inflates less.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions, the mean stands for the benchmark.
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (run.error_occurred || !(single || run.aggregate_name == "mean")) continue;
      const double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
      times_[run.run_name.str()] = {run.GetAdjustedRealTime() / unit,
                                    run.GetAdjustedCPUTime() / unit};
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    const Time fit = Get("FitFrame");
    const Time direct = Get("DirectCorrelation");
    std::printf("\nfull fit (16 steps): %.3f ms (CPU %.3f ms)\n", fit.real * 1e3, fit.cpu * 1e3);
    std::printf("direct correlation of the same lags: %.1f ms (CPU %.1f ms)\n", direct.real * 1e3,
                direct.cpu * 1e3);
    std::printf("direct / fit: %.1f (CPU %.1f)\n", Ratio(direct.real, fit.real),
                Ratio(direct.cpu, fit.cpu));
    for (const char* rate : {"48000", "16000"}) {
      const Time before = Get(std::string("Mode3Frame/rate:") + rate + "/fitted:0");
      const Time after = Get(std::string("Mode3Frame/rate:") + rate + "/fitted:1");
      std::printf(
          "mode 3 at %s Hz per 10 ms frame: %.1f us collecting, %.1f us fitted "
          "(%.2f%% and %.2f%% of real time)\n",
          rate, before.real * 1e6, after.real * 1e6, before.real * 1e4, after.real * 1e4);
    }
  }

 private:
  struct Time {
    double real = 0.0;
    double cpu = 0.0;
  };
  static double Ratio(double a, double b) { return b > 0.0 ? a / b : 0.0; }
  Time Get(const std::string& name) const {
    const auto it = times_.find(name);
    return it == times_.end() ? Time{} : it->second;
  }
  std::map<std::string, Time> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
