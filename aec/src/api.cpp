// Lifecycle and frame processing exports. Every export validates all arguments before touching
// any state and catches every exception: nothing escapes into the caller.
#include <algorithm>
#include <memory>
#include <mutex>

#include "frame_checks.h"
#include "kestrune_aec.h"
#include "processor.h"
#include "rtc_base/logging.h"

using kestrune::aec::FromHandle;
using kestrune::aec::kOutputFrame;
using kestrune::aec::Processor;

namespace {

bool SupportedRate(int32_t rate) {
  return rate == 48000 || rate == 16000;
}

// The module initialises its logging lock lazily without thread-safe statics, so the first
// concurrent calls into its logging race; creates on several threads take turns here.
void SwitchModuleLoggingOff() {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
}

bool SupportedMode(int32_t mode) {
  return static_cast<uint32_t>(mode) <= 3u;
}

// Sparse echo mode: both streams are only conditioned to 16 kHz, each by its own pipeline, and
// the estimator removes the echo. No render reaches the primary pipeline.
int32_t ProcessWithSparseEcho(Processor& p, const float* render, const float* capture,
                              float* output) {
  if (const int status = p.Condition(*p.reference_apm, render, p.conditioned_render.data());
      status != 0) {
    return status;
  }
  if (const int status = p.Condition(*p.apm, capture, p.conditioned_capture.data()); status != 0) {
    return status;
  }
  p.diagnostic_capture = p.conditioned_capture;
  p.diagnostic_render = p.conditioned_render;
  p.diagnostic_valid = true;
  p.sparse_echo->Process(p.conditioned_render.data(), p.conditioned_capture.data(), output);
  return 0;
}

int32_t ProcessWithPipeline(Processor& p, const float* render, const float* capture,
                            float* output) {
  const float* render_channels[] = {render};
  float* reverse_channels[] = {p.reverse_scratch.data()};
  if (const int status = p.apm->ProcessReverseStream(render_channels, p.input_config,
                                                     p.input_config, reverse_channels);
      status != 0) {
    return status;
  }
  // The caller's delay hint is deliberately not passed on: AEC3 estimates the delay itself.
  p.apm->set_stream_delay_ms(0);
  // The frame is made in scratch and copied out only once the whole call has succeeded.
  if (const int status = p.Condition(*p.apm, capture, p.capture_scratch.data()); status != 0) {
    return status;
  }
  const float* result = p.capture_scratch.data();
  if (p.mode == kestrune::aec::kLinearEchoCanceller) {
    if (!p.apm->GetLinearAecOutput(p.linear_scratch)) return -1;
    result = p.linear_scratch[0].data();
  }
  if (p.mode != kestrune::aec::kConversionOnly) p.stats = p.apm->GetStatistics();
  std::copy(result, result + kOutputFrame, output);
  return 0;
}

}  // namespace

extern "C" {

KestruneAecProcessor* kestrune_aec_create(int32_t sample_rate, int32_t mode) {
  if (!SupportedRate(sample_rate) || !SupportedMode(mode)) return nullptr;
  try {
    // Severity "none": the module's debug logging stays off.
    SwitchModuleLoggingOff();
    auto processor = std::make_unique<Processor>(sample_rate, mode);
    processor->Build();
    if (processor->Initialize() != 0) return nullptr;
    return kestrune::aec::ToHandle(processor.release());
  } catch (...) {
    return nullptr;
  }
}

int32_t kestrune_aec_process(KestruneAecProcessor* handle, const float* render,
                             const float* capture, float* output, int32_t frames,
                             int32_t output_frames, int32_t delay_ms) {
  Processor* p = FromHandle(handle);
  if (!p || !render || !capture || !output) return -1;
  if (!kestrune::aec::ValidDelay(delay_ms)) return -1;
  if (output_frames != kOutputFrame || frames != p->FrameLength()) return -1;
  if (!kestrune::aec::ValidSamples(render, frames) ||
      !kestrune::aec::ValidSamples(capture, frames)) {
    return -1;
  }
  try {
    if (p->mode == kestrune::aec::kSparseEcho) {
      return ProcessWithSparseEcho(*p, render, capture, output);
    }
    return ProcessWithPipeline(*p, render, capture, output);
  } catch (...) {
    return -1;
  }
}

int32_t kestrune_aec_reset(KestruneAecProcessor* handle) {
  Processor* p = FromHandle(handle);
  if (!p) return -1;
  try {
    p->timeline.Clear();
    p->Build();
    return p->Initialize();
  } catch (...) {
    return -1;
  }
}

void kestrune_aec_destroy(KestruneAecProcessor* handle) {
  delete FromHandle(handle);
}

}  // extern "C"
