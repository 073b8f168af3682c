#pragma once

#include <memory>

#include "api/audio/echo_canceller3_config.h"
#include "api/audio/echo_control.h"

namespace kestrune::aec {

// AEC3 settings of ours: long adaptive filters, light leakage and low noise gates, no
// coarse-filter output.
webrtc::EchoCanceller3Config MakeEchoCancellerConfig(bool export_linear_output);

// Gives a pipeline AEC3 echo cancellers built with MakeEchoCancellerConfig instead of the
// module's defaults. Stateless besides its flag, so every canceller it makes for one pipeline is
// configured identically.
class ControlledFactory : public webrtc::EchoControlFactory {
 public:
  explicit ControlledFactory(bool export_linear_output)
      : export_linear_output_(export_linear_output) {}

  std::unique_ptr<webrtc::EchoControl> Create(int sample_rate_hz, int num_render_channels,
                                              int num_capture_channels) override;

 private:
  bool export_linear_output_;
};

}  // namespace kestrune::aec
