// Speech-like test signals and the play commands that carry them to the helper.
#pragma once

#include <sodium.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string>

// Talk: noise shaped into syllables of 0.2 s, 16-bit PCM, mono, at `rate`. A different `seed`
// gives another talker.
inline std::string Talk(double seconds, int rate = 16000, uint32_t seed = 12345,
                        double level = 0.5) {
  std::string pcm;
  uint32_t state = seed;
  const double syllable_samples = 0.2 * rate;
  for (int i = 0; i < int(seconds * rate); ++i) {
    state = state * 1664525u + 1013904223u;
    const double noise = double(state >> 8) / double(1u << 24) - 0.5;
    const double syllable = std::fabs(std::sin(std::numbers::pi * i / syllable_samples));
    const auto v = static_cast<int16_t>(std::lround(level * syllable * noise * 32767));
    pcm += static_cast<char>(v & 0xff);
    pcm += static_cast<char>(static_cast<uint16_t>(v) >> 8);
  }
  return pcm;
}

inline std::string Base64(const std::string& bytes) {
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();
  return text;
}

// The speech-channel commands that play 16 kHz `pcm` in blocks of 100 ms with ids 0, 1, ...;
// `blocks` receives their count.
inline std::string PlayCommands(const std::string& pcm, int& blocks) {
  std::string commands;
  blocks = 0;
  for (size_t at = 0; at < pcm.size(); at += 3200, ++blocks)
    commands += nlohmann::json({{"type", "play"},
                                {"id", blocks},
                                {"rate", 16000},
                                {"pcm", Base64(pcm.substr(at, 3200))}})
                    .dump() +
                "\n";
  return commands;
}
