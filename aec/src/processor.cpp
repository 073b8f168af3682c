#include "processor.h"

#include <memory>
#include <new>
#include <utility>

#include "controlled_factory.h"
#include "pipeline_config.h"

namespace kestrune::aec {

Processor::Processor(int32_t rate, int32_t processor_mode)
    : sample_rate(rate),
      mode(processor_mode),
      timeline(rate),
      input_config(rate, 1),
      output_config(kOutputRate, 1) {}

namespace {

rtc::scoped_refptr<webrtc::AudioProcessing> MakePipeline(int mode) {
  webrtc::AudioProcessingBuilder builder;
  builder.SetConfig(MakePipelineConfig(mode));
  if (mode == kEchoCanceller || mode == kLinearEchoCanceller) {
    builder.SetEchoControlFactory(
        std::make_unique<ControlledFactory>(mode == kLinearEchoCanceller));
  }
  auto pipeline = builder.Create();
  if (!pipeline) throw std::bad_alloc();
  return pipeline;
}

}  // namespace

void Processor::Build() {
  diagnostic_capture.fill(0.0f);
  diagnostic_render.fill(0.0f);
  diagnostic_valid = false;
  stats = {};

  // Assigning releases the previous pipeline only after the new one is stored.
  apm = MakePipeline(mode);
  if (mode == kSparseEcho) {
    // Converts the render to 16 kHz the same way the primary pipeline converts the capture.
    reference_apm = MakePipeline(mode);
    sparse_echo = std::make_unique<SparseEcho>();
  }
}

int Processor::Initialize() {
  if (const int status = apm->Initialize(); status != 0) return status;
  if (reference_apm) return reference_apm->Initialize();
  return 0;
}

}  // namespace kestrune::aec
