/*
 * Builds a synthetic echo scene, runs the library over it in several modes and reports how much
 * echo went and how much near-end speech stayed. RunDemo synthesizes two talkers, lays them out
 * one after the other, and passes the far end through SimulateRoom to make the microphone signal.
 * It then compares each mode's output with a plain conversion of that signal, and FormatReport
 * turns the rows into text.
 */
#include "demo.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "frame_runner.h"
#include "speech_synth.h"

namespace kestrune::aecfile {

namespace {

constexpr int kRate = 48000;
constexpr int kGap = kRate / 2;  // silence between and after the talkers

double Energy(const std::vector<float>& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to && i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

// The small constants keep the logarithm finite when a stretch is silent; two silent stretches
// give 0 dB. Energies of 100 and 1 give 20 dB.
double RatioDb(double numerator, double denominator) {
  return 10.0 * std::log10((numerator + 1e-12) / (denominator + 1e-12));
}

// A new folder under TMPDIR (/tmp when it is unset).
std::string MakeTemporaryFolder() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "kestrune-aec-demo-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so afterwards pattern is the folder's
  // real path.
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("cannot create a temporary folder (" + pattern + ")");
  return pattern;
}

}  // namespace

std::vector<float> SimulateRoom(const std::vector<float>& loudspeaker, int rate, double delay_ms) {
  // Direct path, then 12 reflections spread over 150 ms with an exponentially decaying level.
  std::vector<std::pair<size_t, float>> taps = {{0, 0.5f}};
  uint32_t state = 12345;
  for (int k = 1; k <= 12; ++k) {
    state = state * 1664525u + 1013904223u;
    // The upper 24 bits of the state give a fraction in [0, 1), so the factor runs from 0.8 to
    // 1.2. For k = 4 the nominal 50 ms lands between 40 and 60 ms.
    const double at = 0.150 * k / 12.0 * (0.8 + 0.4 * (state >> 8) / double(1u << 24));
    const double sign = (state & 1) ? 1.0 : -1.0;
    taps.emplace_back(static_cast<size_t>(at * rate), sign * 0.35 * std::exp(-at / 0.05));
  }
  const auto delay = static_cast<size_t>(delay_ms * rate / 1000.0);
  std::vector<float> mic(loudspeaker.size(), 0.0f);
  for (const auto& [lag, gain] : taps) {
    // Starting at delay + lag keeps the loudspeaker index from going below zero. Echo that would
    // fall past the end is dropped, so the result is as long as the input.
    for (size_t i = delay + lag; i < mic.size(); ++i) mic[i] += gain * loudspeaker[i - delay - lag];
  }
  return mic;
}

DemoReport RunDemo(const std::vector<int>& modes) {
  DemoReport report;
  report.dir = MakeTemporaryFolder();
  const MonoAudio far_speech = SynthesizeSpeech(
      "en-us", "Hello, can you hear me? The quick brown fox jumps over the lazy dog.", report.dir);
  const MonoAudio near_speech = SynthesizeSpeech(
      "en+f3", "Yes, I can hear you well. Let us start the meeting now.", report.dir);

  // Far end alone, a pause, near end alone, a pause.
  const size_t far_end = far_speech.samples.size();
  // The half-second gap outlasts the echo: 40 ms of delay plus at most 180 ms of reflections. The
  // near-end stretch therefore holds no far-end echo, and shortening the gap would spoil its
  // measurement.
  const size_t near_begin = far_end + kGap;
  const size_t near_end = near_begin + near_speech.samples.size();
  MonoAudio render{kRate, std::vector<float>(near_end + kGap, 0.0f)};
  std::copy(far_speech.samples.begin(), far_speech.samples.end(), render.samples.begin());
  MonoAudio near{kRate, std::vector<float>(render.samples.size(), 0.0f)};
  std::copy(near_speech.samples.begin(), near_speech.samples.end(),
            near.samples.begin() + static_cast<long>(near_begin));
  MonoAudio capture{kRate, SimulateRoom(render.samples, kRate, 40.0)};
  for (size_t i = 0; i < capture.samples.size(); ++i) capture.samples[i] += near.samples[i];

  WriteMonoWav(report.dir + "/far-end.wav", render);
  WriteMonoWav(report.dir + "/near-end.wav", near);
  WriteMonoWav(report.dir + "/capture.wav", capture);

  // The converted capture is the yardstick for every mode, at 16 kHz.
  const MonoAudio reference = RunProcessor(0, render, capture).output;
  // 48 kHz positions divided by 3 are 16 kHz positions, matching the rate of the processor's
  // output.
  auto at16k = [](size_t sample48k) { return sample48k / 3; };
  for (int mode : modes) {
    DemoRow row;
    row.mode = mode;
    const MonoAudio out = RunProcessor(mode, render, capture).output;
    row.output_path = report.dir + "/out-mode" + std::to_string(mode) + ".wav";
    WriteMonoWav(row.output_path, out);
    // Reference over output, so a positive figure means echo was removed. The near-end ratio below
    // is the other way up, so there a negative figure means speech was lost. Mode 0 is compared
    // with its own result and gives 0 dB in both.
    row.echo_reduction_db = RatioDb(Energy(reference.samples, 0, at16k(far_end)),
                                    Energy(out.samples, 0, at16k(far_end)));
    row.near_end_change_db = RatioDb(Energy(out.samples, at16k(near_begin), at16k(near_end)),
                                     Energy(reference.samples, at16k(near_begin), at16k(near_end)));
    report.rows.push_back(row);
  }
  return report;
}

std::string FormatReport(const DemoReport& report) {
  // Indexed directly by the row's mode, so the order must follow the mode numbers and only modes 0
  // to 3 can be formatted.
  static const char* kNames[] = {"conversion only", "echo canceller", "linear canceller",
                                 "sparse echo"};
  std::string text = "Demo audio in " + report.dir + "\n\n";
  text += "mode  name               echo reduction  near-end change  output\n";
  for (const DemoRow& row : report.rows) {
    // Rounded first so that a tiny negative value does not print as "-0.0".
    auto tenths = [](double db) { return std::round(db * 10.0) / 10.0 + 0.0; };
    char line[512];
    std::snprintf(line, sizeof line, "%-5d %-18s %11.1f dB %13.1f dB  %s\n", row.mode,
                  kNames[row.mode], tenths(row.echo_reduction_db), tenths(row.near_end_change_db),
                  row.output_path.c_str());
    text += line;
  }
  text +=
      "\nEcho reduction is measured while only the far end talks; near-end change while only "
      "the near end talks (0 dB: kept intact).\n";
  return text;
}

}  // namespace kestrune::aecfile
