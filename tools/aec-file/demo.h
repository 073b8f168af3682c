#pragma once

#include <string>
#include <vector>

#include "wav_io.h"

namespace kestrune::aecfile {

// A room between loudspeaker and microphone: a direct path `delay_ms` after the loudspeaker
// and a train of reflections decaying over the next 150 ms (fixed seed, so runs repeat).
std::vector<float> SimulateRoom(const std::vector<float>& loudspeaker, int rate, double delay_ms);

struct DemoRow {
  int mode = 0;
  double echo_reduction_db = 0;   // over the far-end-only stretch, against the converted capture
  double near_end_change_db = 0;  // over the near-end-only stretch; 0 dB means kept intact
  std::string output_path;
};

struct DemoReport {
  std::string dir;  // where the demo's WAV files are
  std::vector<DemoRow> rows;
};

// Builds a two-talker scene in a new folder under TMPDIR (far-end speech alone, then near-end
// speech alone, the microphone hearing the far end through SimulateRoom), runs each mode over
// it and measures what each removed and kept.
DemoReport RunDemo(const std::vector<int>& modes);

// The report as a small table for people.
std::string FormatReport(const DemoReport& report);

}  // namespace kestrune::aecfile
