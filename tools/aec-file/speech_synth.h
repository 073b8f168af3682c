#pragma once

#include <string>

#include "wav_io.h"

namespace kestrune::aecfile {

// Speaks `text` with espeak-ng in `voice` and returns it as 48 kHz mono (converted with sox).
// Scratch files go to `work_dir`. Throws std::runtime_error when either program is missing or
// fails.
MonoAudio SynthesizeSpeech(const std::string& voice, const std::string& text,
                           const std::string& work_dir);

}  // namespace kestrune::aecfile
