/*
 * Runs each 10 ms frame pair through one WebRTC processor held by the opaque handle. Create builds
 * and initialises it; process passes the render frame to the reverse stream first, then cleans the
 * capture frame in `out`; destroy frees it. The echo estimate builds up in the handle, so frames
 * must arrive in playing order.
 */
#include "echo_canceller.h"

#include <algorithm>
#include <new>

#include "api/scoped_refptr.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "rtc_base/logging.h"

struct KestrunePlatformEcho {
  rtc::scoped_refptr<webrtc::AudioProcessing> apm;
  webrtc::StreamConfig stream{48000, 1};
  // Writable scratch: ProcessReverseStream also writes an output, and the caller's render frame is
  // const.
  float render_copy[kKestrunePlatformEchoFrames];
};

namespace {

// A voice-processing input as a platform would run it: echo cancellation behind a high-pass
// filter, nothing that changes the level (no gain control, no noise suppression), so that what a
// test measures is the canceller's work.
webrtc::AudioProcessing::Config VoiceConfig() {
  webrtc::AudioProcessing::Config config;
  config.pipeline.maximum_internal_processing_rate = 48000;
  config.pipeline.multi_channel_render = false;
  config.pipeline.multi_channel_capture = false;
  config.pre_amplifier.enabled = false;
  config.capture_level_adjustment.enabled = false;
  config.high_pass_filter.enabled = true;
  config.echo_canceller.enabled = true;
  config.echo_canceller.mobile_mode = false;
  config.echo_canceller.export_linear_aec_output = false;
  config.noise_suppression.enabled = false;
  config.transient_suppression.enabled = false;
  config.gain_controller1.enabled = false;
  config.gain_controller2.enabled = false;
  return config;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) KestrunePlatformEcho* kestrune_platform_echo_create(void) {
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  auto* echo = new (std::nothrow) KestrunePlatformEcho();
  if (echo == nullptr) return nullptr;
  webrtc::AudioProcessingBuilder builder;
  builder.SetConfig(VoiceConfig());
  echo->apm = builder.Create();
  // Both failures end here, so a returned handle always has an initialised `apm`.
  if (!echo->apm || echo->apm->Initialize() != webrtc::AudioProcessing::kNoError) {
    delete echo;
    return nullptr;
  }
  return echo;
}

__attribute__((visibility("default"))) int kestrune_platform_echo_process(
    KestrunePlatformEcho* echo, const float* render, const float* capture, float* out) {
  // Copied before anything can fail, so an error from the reverse stream leaves the raw capture in
  // `out`.
  std::copy(capture, capture + kKestrunePlatformEchoFrames, out);
  std::copy(render, render + kKestrunePlatformEchoFrames, echo->render_copy);
  float* render_channels[1] = {echo->render_copy};
  int status =
      echo->apm->ProcessReverseStream(render_channels, echo->stream, echo->stream, render_channels);
  if (status != webrtc::AudioProcessing::kNoError) return status;
  // Set anew for every capture frame; zero means render and capture are handed over with no known
  // delay between them.
  echo->apm->set_stream_delay_ms(0);
  float* capture_channels[1] = {out};
  return echo->apm->ProcessStream(capture_channels, echo->stream, echo->stream, capture_channels);
}

__attribute__((visibility("default"))) void kestrune_platform_echo_destroy(
    KestrunePlatformEcho* echo) {
  // Dropping the struct releases its reference to the module; null is a no-op.
  delete echo;
}

}  // extern "C"
