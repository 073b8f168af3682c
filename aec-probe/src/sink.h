// The main thread's sample path: rate conversion of a slot to 48 kHz, and `Deliver`, which writes
// 48 kHz samples as they are or, in the capture modes, through the echo canceller at 16 kHz.
#pragma once

#include <AudioToolbox/AudioConverter.h>
#include <kestrune_aec.h>

#include <cstdint>
#include <vector>

#include "processes.h"

namespace kestrune::probe {

// The converter input callback's own status for "no input at the moment".
inline constexpr OSStatus kNoInputNow = static_cast<OSStatus>(FourCharCode("more"));

// Delivers 48 kHz mono 16-bit samples to standard output.
class Sink {
 public:
  // `aec` (capture modes only) is owned by the caller.
  Sink(bool capture, KestruneAecProcessor* aec) : capture_(capture), aec_(aec) {}
  // Throws "resampler" (echo canceller error) or "consumer-stalled".
  void Deliver(const int16_t* samples, size_t count);
  // 48 kHz samples delivered, inserted silence included.
  uint64_t delivered() const { return delivered_; }

 private:
  static constexpr size_t kFrameIn = 480;
  static constexpr size_t kFrameOut = 160;
  static constexpr size_t kBlockOut = 1600;  // 100 ms at 16 kHz: one 3200-byte write

  bool capture_;
  KestruneAecProcessor* aec_;
  float zeros_[kFrameIn] = {};
  float frame_[kFrameIn] = {};
  size_t frame_fill_ = 0;
  float out_[kFrameOut] = {};
  int16_t block_[kBlockOut] = {};
  size_t block_fill_ = 0;
  uint64_t delivered_ = 0;
};

// The converter's input side: samples waiting for the converter, and the ones handed out by its
// latest input call (kept valid until it asks again).
struct ConverterFeed {
  std::vector<int16_t> pending;
  size_t offset = 0;
  std::vector<int16_t> packet;
};

// The AudioConverterComplexInputDataProc; `user_data` is the ConverterFeed.
OSStatus SupplyConverterInput(AudioConverterRef converter, UInt32* packets, AudioBufferList* data,
                              AudioStreamPacketDescription** descriptions, void* user_data);

// Converts slots from the capture rate to 48 kHz.
class RateConverter {
 public:
  // Throws "rate-converter" when no converter can be made.
  explicit RateConverter(double source_rate);
  ~RateConverter();
  RateConverter(const RateConverter&) = delete;
  RateConverter& operator=(const RateConverter&) = delete;

  // Converts a slot's samples and delivers what comes out. Throws "resampler" on a backlog above
  // 65536 samples or a converter error.
  void Convert(const int16_t* samples, size_t count, Sink& sink);
  // Disposes of the converter now (its result is not looked at).
  void Dispose();

 private:
  AudioConverterRef converter_ = nullptr;
  ConverterFeed feed_;
  int16_t output_[2048] = {};
};

}  // namespace kestrune::probe
