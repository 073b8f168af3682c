#pragma once

#include "modules/audio_processing/include/audio_processing.h"

namespace kestrune::aec {

// The configuration every pipeline of a processor in `mode` is built with. Every field is set
// explicitly, because several defaults of the module's release differ from ours.
webrtc::AudioProcessing::Config MakePipelineConfig(int mode);

}  // namespace kestrune::aec
