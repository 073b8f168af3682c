// The voice helper's command channel on any bytes, cut into reads of any size: every command it
// executes is one the channel's rules allow, and the only way out is a Failure with a stage word
// of the channel.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "CommandChannel.h"
#include "CommandJson.h"
#include "Failure.h"
#include "fuzz_check.h"

namespace {

struct CheckingTarget final : CommandTarget {
  void QueuePlayback(int channel, int32_t rate, const uint8_t* pcm, size_t bytes) override {
    FUZZ_CHECK(channel == kSpeechChannel || channel == kMediaChannel);
    FUZZ_CHECK(rate >= 8000 && rate <= 48000);
    FUZZ_CHECK(bytes == 0 || pcm != nullptr);
    FUZZ_CHECK(bytes <= 9600);  // 100 ms at 48 kHz, the most any command may carry
    if (bytes == 0 || bytes % 2 != 0 || bytes > 2 * static_cast<size_t>(rate / 10))
      throw Failure{"invalid-pcm"};  // as the playback engine refuses it
  }
  void StopPlayback(int channel) override {
    FUZZ_CHECK(channel == kSpeechChannel || channel == kMediaChannel);
  }
  bool SetVoiceProcessingBypassed(bool bypassed) override {
    FUZZ_CHECK(diagnostic);
    return bypassed;
  }
  void Announce(const std::string& line) override {
    // One JSON object per line; an echoed id may be a number beyond a double.
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    nlohmann::json event;
    try {
      event = ParseCommandJson(line);
    } catch (const Failure&) {
      FUZZ_CHECK(false);
    }
    FUZZ_CHECK(event.is_object() && event.contains("event"));
  }
  bool diagnostic = false;
};

bool ChannelStage(const char* stage) {
  for (const char* known :
       {"invalid-command", "invalid-channel", "invalid-rate", "invalid-pcm", "command-limit"})
    if (std::strcmp(stage, known) == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  CheckingTarget target;
  target.diagnostic = in.ConsumeBool();
  CommandChannel channel(target, target.diagnostic);
  int fds[2];
  FUZZ_CHECK(pipe2(fds, O_NONBLOCK) == 0);
  try {
    while (in.remaining_bytes() > 0) {
      const std::string chunk = in.ConsumeRandomLengthString(4096);
      if (chunk.empty()) continue;
      FUZZ_CHECK(write(fds[1], chunk.data(), chunk.size()) == ssize_t(chunk.size()));
      FUZZ_CHECK(channel.ReadStep(fds[0]));  // the chunk is there: the read does not wait
      channel.ParseStep();
    }
  } catch (const Failure& failure) {
    FUZZ_CHECK(ChannelStage(failure.stage));
  }
  close(fds[0]);
  close(fds[1]);
  return 0;
}
