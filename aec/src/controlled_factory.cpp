/*
 * Builds AEC3 echo cancellers with this library's own filter tuning. Each Create call makes a
 * fresh configuration, and the factory's export flag is the one setting in it that varies.
 */
#include "controlled_factory.h"

#include "modules/audio_processing/aec3/echo_canceller3.h"

namespace kestrune::aec {

webrtc::EchoCanceller3Config MakeEchoCancellerConfig(bool export_linear_output) {
  webrtc::EchoCanceller3Config config;
  // One ten-thousandth of the module's default gate, so quiet echo still adapts the filters.
  constexpr float kNoiseGate = 20075344.0f / 10000.0f;
  // AEC3 must find the delay itself, since ProcessWithPipeline reports a constant 0 ms.
  config.delay.use_external_delay_estimator = false;
  // AEC3 blocks are 64 samples at 16 kHz, or 4 ms, so 24 blocks model 96 ms of echo path. The
  // initial filters below use the same length, so leaving the start-up phase does not resize them.
  config.filter.refined.length_blocks = 24;
  config.filter.refined.leakage_converged = 1e-7f;
  config.filter.refined.leakage_diverged = 1e-6f;
  config.filter.refined.error_floor = 1e-6f;
  config.filter.refined.noise_gate = kNoiseGate;
  config.filter.coarse.length_blocks = 24;
  config.filter.coarse.noise_gate = kNoiseGate;
  config.filter.refined_initial.length_blocks = 24;
  config.filter.refined_initial.noise_gate = kNoiseGate;
  config.filter.coarse_initial.length_blocks = 24;
  config.filter.coarse_initial.noise_gate = kNoiseGate;
  config.filter.enable_coarse_filter_output_usage = false;
  // Without this export GetLinearAecOutput has nothing to return, and mode 2 processing ends in
  // -1.
  config.filter.export_linear_aec_output = export_linear_output;
  return config;
}

std::unique_ptr<webrtc::EchoControl> ControlledFactory::Create(int sample_rate_hz,
                                                               int num_render_channels,
                                                               int num_capture_channels) {
  return std::make_unique<webrtc::EchoCanceller3>(
      MakeEchoCancellerConfig(export_linear_output_), absl::nullopt, sample_rate_hz,
      static_cast<size_t>(num_render_channels), static_cast<size_t>(num_capture_channels));
}

}  // namespace kestrune::aec
