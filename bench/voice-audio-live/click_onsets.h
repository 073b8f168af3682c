// The click method of measuring added latency: a short burst played every 200 ms, and when each
// burst's onset reached a stream, from when that stream's blocks arrived.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

namespace click {

using Clock = std::chrono::steady_clock;
// (arrival time, samples delivered so far) of each block a stream delivered.
using Blocks = std::vector<std::pair<Clock::time_point, size_t>>;

// 200 ms of 16-bit mono PCM at 48 kHz, starting with a 2 ms burst of 2 kHz.
inline std::string ClickBlock() {
  std::string block(2 * 9600, '\0');
  for (int i = 0; i < 96; ++i) {
    const auto v =
        static_cast<int16_t>(16000 * std::sin(2 * std::numbers::pi * 2000.0 * i / 48000));
    block[2 * i] = static_cast<char>(v & 0xff);
    block[2 * i + 1] = static_cast<char>(static_cast<uint16_t>(v) >> 8);
  }
  return block;
}

// When each click's onset was delivered in a stream whose samples are `x`: its block's arrival
// less the samples after it in that block. An onset is the first sample past a fifth of the
// stream's peak, so a canceller's gain control does not hide the clicks.
inline std::vector<Clock::time_point> Onsets(const std::vector<float>& x, double rate,
                                             const Blocks& blocks) {
  float peak = 0;
  for (float v : x) peak = std::max(peak, std::fabs(v));
  const float threshold = std::max(0.2f * peak, 1e-3f);
  std::vector<Clock::time_point> onsets;
  size_t block = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) < threshold) continue;
    while (block < blocks.size() && blocks[block].second <= i) ++block;
    if (block == blocks.size()) break;
    const double after = double(blocks[block].second - i) / rate;
    onsets.push_back(blocks[block].first - std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(after)));
    i += size_t(0.1 * rate);  // past the click
  }
  return onsets;
}

inline double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

}  // namespace click
