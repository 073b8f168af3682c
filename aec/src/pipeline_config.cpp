/*
 * Maps a processor mode to the full settings of one audio pipeline. Only the echo canceller block
 * depends on the mode; the other processing stages are switched off, so modes 0 and 3 get a
 * pipeline that merely converts the stream format. In mode 3 the primary and reference pipelines
 * both take this same configuration, which keeps their conversions alike.
 */
#include "pipeline_config.h"

namespace kestrune::aec {

webrtc::AudioProcessing::Config MakePipelineConfig(int mode) {
  using Config = webrtc::AudioProcessing::Config;
  Config c;

  // This release has no capture down-mix method (it always averages the channels) and no
  // input volume controller in the second gain controller; those two settings do not exist.
  c.pipeline.maximum_internal_processing_rate = 48000;
  // Mono is enough here, since Processor describes its input and output streams with one channel.
  c.pipeline.multi_channel_render = false;
  c.pipeline.multi_channel_capture = false;

  c.pre_amplifier.enabled = false;
  c.pre_amplifier.fixed_gain_factor = 1.0f;

  c.capture_level_adjustment.enabled = false;
  c.capture_level_adjustment.pre_gain_factor = 1.0f;
  c.capture_level_adjustment.post_gain_factor = 1.0f;
  c.capture_level_adjustment.analog_mic_gain_emulation.enabled = false;
  c.capture_level_adjustment.analog_mic_gain_emulation.initial_level = 255;

  c.high_pass_filter.enabled = false;
  c.high_pass_filter.apply_in_full_band = true;

  c.echo_canceller.enabled = (mode == 1 || mode == 2);
  c.echo_canceller.mobile_mode = false;
  // Must agree with the flag MakePipeline hands to ControlledFactory, which is also true only for
  // mode 2.
  c.echo_canceller.export_linear_aec_output = (mode == 2);
  // If true, an active canceller would bring in the high-pass filter even though it is disabled
  // above.
  c.echo_canceller.enforce_high_pass_filtering = false;

  c.noise_suppression.enabled = false;
  c.noise_suppression.level = Config::NoiseSuppression::kModerate;
  c.noise_suppression.analyze_linear_aec_output_when_available = false;

  c.transient_suppression.enabled = false;

  // With the outer switch off, the nested values stay inert, including analog.enabled = true;
  // turning agc1 on would put them all into effect.
  auto& agc1 = c.gain_controller1;
  agc1.enabled = false;
  agc1.mode = Config::GainController1::kAdaptiveAnalog;
  agc1.target_level_dbfs = 3;
  agc1.compression_gain_db = 9;
  agc1.enable_limiter = true;
  auto& analog = agc1.analog_gain_controller;
  analog.enabled = true;
  analog.startup_min_volume = 0;
  analog.clipped_level_min = 70;
  analog.enable_digital_adaptive = true;
  analog.clipped_level_step = 15;
  analog.clipped_ratio_threshold = 0.1f;
  analog.clipped_wait_frames = 300;
  auto& predictor = analog.clipping_predictor;
  predictor.enabled = false;
  predictor.mode =
      Config::GainController1::AnalogGainController::ClippingPredictor::kClippingEventPrediction;
  predictor.window_length = 5;
  predictor.reference_window_length = 5;
  predictor.reference_window_delay = 5;
  predictor.clipping_threshold = -1.0f;
  predictor.crest_factor_margin = 3.0f;
  predictor.use_predicted_step = true;

  auto& agc2 = c.gain_controller2;
  agc2.enabled = false;
  agc2.adaptive_digital.enabled = false;
  agc2.adaptive_digital.headroom_db = 5.0f;
  agc2.adaptive_digital.max_gain_db = 50.0f;
  agc2.adaptive_digital.initial_gain_db = 15.0f;
  agc2.adaptive_digital.max_gain_change_db_per_second = 6.0f;
  agc2.adaptive_digital.max_output_noise_level_dbfs = -50.0f;
  // 0 dB is a factor of 1, so enabling agc2 alone would add no fixed gain.
  agc2.fixed_digital.gain_db = 0.0f;
  return c;
}

}  // namespace kestrune::aec
