// The stream's command channel on standard input: JSON command lines and binary media frames in
// one byte stream, read in small non-blocking steps and executed in arrival order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

// Playback channels, by index.
inline constexpr int kSpeechChannel = 0;
inline constexpr int kMediaChannel = 1;

// What the commands act on. The stream gives the playback engine and the input node; tests give
// a recorder.
class CommandTarget {
 public:
  virtual ~CommandTarget() = default;
  // Converts and schedules one block of 16-bit PCM; throws Failure.
  virtual void QueuePlayback(int channel, int32_t rate, const uint8_t* pcm, size_t bytes) = 0;
  virtual void StopPlayback(int channel) = 0;
  // Sets the input's voice-processing bypass and returns the state read back.
  virtual bool SetVoiceProcessingBypassed(bool bypassed) = 0;
  // An event line for standard error, serialized, without its line feed.
  virtual void Announce(const std::string& event) = 0;
};

class CommandChannel {
 public:
  static constexpr size_t kReadSize = 8192;
  static constexpr size_t kPendingLimit = 65536;

  // diagnostic: the "--stream-diagnostic" mode, the only one that accepts "diagnostic-bypass".
  CommandChannel(CommandTarget& target, bool diagnostic)
      : target_(target), diagnostic_(diagnostic) {}

  // Waits up to 2 ms for input on fd and reads what is there. False at end of input. Throws
  // Failure "command-limit" when more than 65536 bytes wait unparsed.
  bool ReadStep(int fd);
  // Executes every complete message at the front of the buffer. Throws Failure.
  void ParseStep();

  size_t pending() const { return buffer_.size(); }

 private:
  // Each returns the bytes the message took, or 0 when it is not complete yet.
  size_t ParseMediaFrame(const uint8_t* data, size_t size);
  size_t ParseLine(const uint8_t* data, size_t size);
  // text: the line the command was parsed from.
  void ExecuteJson(const nlohmann::json& command, std::string_view text);

  CommandTarget& target_;
  bool diagnostic_;
  std::vector<uint8_t> buffer_;
};
