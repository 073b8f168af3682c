// kestrune-aec-file: runs the echo-cancellation library over WAV files.
//
//   kestrune-aec-file --mode N render.wav capture.wav out.wav
//   kestrune-aec-file            (builds and runs a demo on generated speech)
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "demo.h"
#include "frame_runner.h"
#include "wav_io.h"

namespace {

constexpr char kUsage[] =
    "usage: kestrune-aec-file --mode N render.wav capture.wav out.wav\n"
    "       kestrune-aec-file   (no arguments: run the demo)\n"
    "\n"
    "Removes the echo of render.wav (what the loudspeaker played) from capture.wav (what the\n"
    "microphone heard) and writes 16 kHz mono 16-bit out.wav. Inputs: mono WAV, both 16000 or\n"
    "both 48000 Hz, of equal length. Modes: 0 conversion only, 1 echo canceller, 2 linear\n"
    "echo canceller.\n";

int Fail(const std::string& message, int status) {
  std::fprintf(stderr, "kestrune-aec-file: %s\n", message.c_str());
  return status;
}

bool ParseMode(const std::string& text, int& mode) {
  if (text.size() != 1 || text[0] < '0' || text[0] > '9') return false;
  mode = text[0] - '0';
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.empty()) {
      std::fputs(kestrune::aecfile::FormatReport(kestrune::aecfile::RunDemo({0, 1, 2})).c_str(),
                 stdout);
      return 0;
    }
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    int mode = 0;
    if (args.size() != 5 || args[0] != "--mode" || !ParseMode(args[1], mode)) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    const auto render = kestrune::aecfile::ReadMonoWav(args[2]);
    const auto capture = kestrune::aecfile::ReadMonoWav(args[3]);
    const auto result = kestrune::aecfile::RunProcessor(mode, render, capture);
    kestrune::aecfile::WriteMonoWav(args[4], result.output);
    if (result.clipped > 0) {
      std::fprintf(stderr, "kestrune-aec-file: note: %zu input samples outside [-1, 1] clipped\n",
                   result.clipped);
    }
    return 0;
  } catch (const std::exception& e) {
    return Fail(e.what(), 1);
  }
}
