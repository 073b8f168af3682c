// Cost of one 10 ms frame through the library, next to the bare audio processing module
// configured the same way and fed the same frames. Each iteration runs one frame on both sides,
// alternating which goes first, so a load change on the machine affects both equally; the
// counters give the mean time per frame of each side and their ratio.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "controlled_factory.h"
#include "kestrune_aec.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "pipeline_config.h"
#include "rtc_base/logging.h"
#include "test_signals.h"

namespace {

using Clock = std::chrono::steady_clock;
using kestrune::aec::testing::PseudoSpeech;
using kestrune::aec::testing::ThroughRoom;

// Ten seconds of far-end speech and its echo, cycled through frame by frame.
struct Scene {
  explicit Scene(int rate)
      : frame(rate / 100),
        render(PseudoSpeech(rate, rate * 10, 3)),
        capture(ThroughRoom(render, rate, 40.0, 0.6)) {}
  int frame;
  std::vector<float> render, capture;
  size_t Frames() const { return render.size() / frame; }
};

// The module driven exactly as the library drives it.
class BareModule {
 public:
  BareModule(int mode, int rate) : mode_(mode), in_(rate, 1), out_(16000, 1), reverse_(rate / 100) {
    webrtc::AudioProcessingBuilder builder;
    builder.SetConfig(kestrune::aec::MakePipelineConfig(mode));
    if (mode == 1 || mode == 2) {
      builder.SetEchoControlFactory(std::make_unique<kestrune::aec::ControlledFactory>(mode == 2));
    }
    apm_ = builder.Create();
    apm_->Initialize();
  }

  void Process(const float* render, const float* capture, float* output) {
    const float* r[] = {render};
    const float* c[] = {capture};
    float* rd[] = {reverse_.data()};
    float* o[] = {output};
    apm_->ProcessReverseStream(r, in_, in_, rd);
    apm_->set_stream_delay_ms(0);
    apm_->ProcessStream(c, in_, out_, o);
    if (mode_ == 2) apm_->GetLinearAecOutput(linear_);
  }

 private:
  int mode_;
  webrtc::StreamConfig in_, out_;
  std::vector<float> reverse_;
  std::array<std::array<float, 160>, 1> linear_;
  rtc::scoped_refptr<webrtc::AudioProcessing> apm_;
};

void Frame(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const int rate = static_cast<int>(state.range(1));
  const Scene scene(rate);
  KestruneAecProcessor* library = kestrune_aec_create(rate, mode);
  BareModule bare(mode, rate);
  float out_library[160], out_bare[160];
  Clock::duration library_time{}, bare_time{};
  size_t f = 0;
  for (auto _ : state) {
    const size_t at = (f % scene.Frames()) * scene.frame;
    const float* render = scene.render.data() + at;
    const float* capture = scene.capture.data() + at;
    auto run_library = [&] {
      const auto t = Clock::now();
      kestrune_aec_process(library, render, capture, out_library, scene.frame, 160, 0);
      library_time += Clock::now() - t;
    };
    auto run_bare = [&] {
      const auto t = Clock::now();
      bare.Process(render, capture, out_bare);
      bare_time += Clock::now() - t;
    };
    if (f++ % 2) {
      run_library();
      run_bare();
    } else {
      run_bare();
      run_library();
    }
    benchmark::DoNotOptimize(out_library);
    benchmark::DoNotOptimize(out_bare);
  }
  kestrune_aec_destroy(library);
  const double frames = static_cast<double>(state.iterations());
  const double library_us = std::chrono::duration<double, std::micro>(library_time).count();
  const double bare_us = std::chrono::duration<double, std::micro>(bare_time).count();
  state.counters["library_us"] = library_us / frames;
  state.counters["module_us"] = bare_us / frames;
  state.counters["ratio"] = library_us / bare_us;
  // Share of the 10 ms real-time budget one library frame takes.
  state.counters["budget_%"] = library_us / frames / 100.0;
}

BENCHMARK(Frame)
    ->ArgNames({"mode", "rate"})
    ->ArgsProduct({{0, 1, 2}, {48000, 16000}})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The library switches the module's debug logging off; do the same for the bare module.
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
