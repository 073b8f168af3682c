// The engine's sample-rate converter (the target's audio converter role) with the input-block
// protocol, on libsoxr. It keeps its filter state and any unused input from one call to the next,
// so blocks converted one after another come out as one continuous signal.
#pragma once

#include <CoreAudio/CoreAudioTypes.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "kestrune_platform/audio_buffer.h"

namespace kestrune::platform {

enum class ConverterInputStatus { kHaveData = 0, kNoDataNow = 1, kEndOfStream = 2 };
enum class ConverterOutputStatus { kHaveData = 0, kInputRanDry = 1, kEndOfStream = 2, kError = 3 };
enum class ConverterPrimeMethod { kPre = 0, kNormal = 1, kNone = 2 };

// Asked for input: receives how many packets the converter would like, sets the status and
// returns a buffer (null unless the status is kHaveData).
using ConverterInputBlock =
    std::function<std::shared_ptr<PcmBuffer>(uint32_t packets, ConverterInputStatus* status)>;

class EngineConverter {
 public:
  // A converter between two engine formats; null for a null format or the world's
  // "engineConverterNew" fault.
  static std::unique_ptr<EngineConverter> Create(std::shared_ptr<const AudioFormat> from,
                                                 std::shared_ptr<const AudioFormat> to);
  ~EngineConverter();
  EngineConverter(const EngineConverter&) = delete;
  EngineConverter& operator=(const EngineConverter&) = delete;

  // Kept and read back. kNone (and the stand-in always behaves so) starts the output with the
  // filter's own delay instead of trimming it.
  ConverterPrimeMethod PrimeMethod() const { return prime_; }
  void SetPrimeMethod(ConverterPrimeMethod method) { prime_ = method; }

  // Fills `output` (in the converter's output format; its frame length is set to what was made)
  // with input pulled through `input`:
  //   kHaveData: the output is full and more may follow;
  //   kInputRanDry: the block answered kNoDataNow; the output holds what could be made;
  //   kEndOfStream: the block answered kEndOfStream and everything was flushed (later calls
  //     give kEndOfStream with nothing);
  //   kError: a bad output buffer, an input buffer in another format, or the world's
  //     "engineConverterConvert" fault; `error` (if given) receives a status.
  ConverterOutputStatus Convert(PcmBuffer& output, OSStatus* error,
                                const ConverterInputBlock& input);

  struct State;

 private:
  EngineConverter(std::shared_ptr<const AudioFormat> from, std::shared_ptr<const AudioFormat> to,
                  std::unique_ptr<State> state);
  std::shared_ptr<const AudioFormat> from_;
  std::shared_ptr<const AudioFormat> to_;
  std::unique_ptr<State> state_;
  ConverterPrimeMethod prime_ = ConverterPrimeMethod::kNormal;
};

}  // namespace kestrune::platform
