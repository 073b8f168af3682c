// kestrune-aec-file: runs the echo-cancellation library over WAV files.
//
//   kestrune-aec-file [--timed] --mode N render.wav capture.wav out.wav
//   kestrune-aec-file            (builds and runs a demo on generated speech)
//   kestrune-aec-file --version
#include <kestrune_aec.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "demo.h"
#include "frame_runner.h"
#include "wav_io.h"

namespace {

constexpr char kUsage[] =
    "usage: kestrune-aec-file [--timed] --mode N render.wav capture.wav out.wav\n"
    "       kestrune-aec-file   (no arguments: run the demo in a new folder under TMPDIR)\n"
    "       kestrune-aec-file --version\n"
    "\n"
    "Removes the echo of render.wav (what the loudspeaker played) from capture.wav (what the\n"
    "microphone heard) and writes 16 kHz mono 16-bit out.wav. Inputs: mono WAV, both 16000 or\n"
    "both 48000 Hz, of equal length. Modes: 0 conversion only, 1 echo canceller, 2 linear\n"
    "echo canceller, 3 sparse echo estimator.\n"
    "\n"
    "--timed  deliver the render as timestamped packets through the library's render store\n"
    "         and process each capture frame against the render of its own time window.\n";

// Returns the status it was given, so main can report and exit in one statement.
int Fail(const std::string& message, int status) {
  std::fprintf(stderr, "kestrune-aec-file: %s\n", message.c_str());
  return status;
}

// Accepts exactly one digit and leaves mode untouched otherwise. Whether the library has that mode
// is not decided here: RunProcessor throws when no processor can be created for it.
bool ParseMode(const std::string& text, int& mode) {
  if (text.size() != 1 || text[0] < '0' || text[0] > '9') return false;
  mode = text[0] - '0';
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Exceptions from reading, processing and writing all end in the handler below with status 1;
  // bad arguments return 2, so a script can tell the two apart.
  try {
    if (args.empty()) {
      std::fputs(kestrune::aecfile::FormatReport(kestrune::aecfile::RunDemo({0, 1, 2, 3})).c_str(),
                 stdout);
      return 0;
    }
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (args.size() == 1 && args[0] == "--version") {
      // The literals are joined by the compiler, so KESTRUNE_VERSION must be defined as a string
      // literal.
      std::puts("kestrune-aec-file " KESTRUNE_VERSION);
      return 0;
    }
    std::vector<std::string> rest = args;
    // The flag is recognised only in first place. Erasing it leaves one layout to check for both
    // forms.
    const bool timed = !rest.empty() && rest[0] == "--timed";
    if (timed) rest.erase(rest.begin());
    int mode = 0;
    // The five are --mode, its number and three paths. The size test comes first so that the
    // indexing after it stays within the vector.
    if (rest.size() != 5 || rest[0] != "--mode" || !ParseMode(rest[1], mode)) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    const auto render = kestrune::aecfile::ReadMonoWav(rest[2]);
    const auto capture = kestrune::aecfile::ReadMonoWav(rest[3]);
    const auto result = kestrune::aecfile::RunProcessor(mode, render, capture, timed);
    kestrune::aecfile::WriteMonoWav(rest[4], result.output);
    // Clipping is only a note: the output has already been written and the exit status stays 0.
    if (result.clipped > 0) {
      std::fprintf(stderr, "kestrune-aec-file: note: %zu input samples outside [-1, 1] clipped\n",
                   result.clipped);
    }
    return 0;
  } catch (const std::exception& e) {
    return Fail(e.what(), 1);
  }
}
