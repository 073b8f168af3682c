// The demo's report, report.html in its folder: the table of results, the microphone's
// spectrograms with voice processing bypassed and on side by side, and a player for each
// recording. It links only to files in its own folder, by relative names, and loads nothing else.
#pragma once

#include <string>
#include <vector>

namespace kestrune::demo {

// One row of the demo's table: a step, what it measured, and whether the fact it checks holds.
struct Row {
  std::string step, measured;
  bool holds;
};

// A file in the demo's folder, by its name there, with what it shows.
struct FileOfTheRun {
  std::string name, title;
};

struct Report {
  std::string machine;  // where the demo ran
  std::vector<Row> rows;
  FileOfTheRun before, after;  // the spectrograms, voice processing bypassed and on
  std::vector<FileOfTheRun> recordings;
};

// Writes `dir`/report.html and returns its path; throws std::runtime_error naming the file and
// the reason when it cannot be written (nothing is left behind then).
std::string WriteReport(const std::string& dir, const Report& report);

}  // namespace kestrune::demo
