// Misbehaving children: the client gives a clear error and never hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kestrune_host/voice_audio.h"

namespace {

using namespace std::chrono_literals;
using kestrune::host::HelperError;
using kestrune::host::VoiceAudio;

std::string Fake(const std::string& name) {
  return std::string(KESTRUNE_HOST_FAKES) + "/" + name;
}

// The message of the HelperError the call throws, or "" when it does not.
template <typename Call>
std::string ErrorOf(Call call) {
  try {
    call();
  } catch (const HelperError& error) {
    return error.what();
  }
  return "";
}

TEST(HelperProcess, BrokenHelpersGiveClearErrorsInBoundedTime) {
  const struct {
    std::string program;
    std::string message;
  } cases[] = {
      {Fake("missing"), "cannot run " + Fake("missing") + ": No such file"},
      {Fake("not-executable"), "cannot run " + Fake("not-executable") + ": Permission denied"},
      {Fake("exits-at-once"), "exited with status 3"},
      {Fake("writes-garbage"), "answered --capabilities with something else: hello"},
      {Fake("never-answers"), "did not answer within 500 ms"},
      {Fake("floods-stderr"), "answered --capabilities with something else"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const std::string message = ErrorOf([&] { VoiceAudio(c.program, {}, 500ms).Capabilities(); });
    EXPECT_NE(message.find(c.message), std::string::npos) << c.program << ": " << message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.program;
  }
}

TEST(HelperProcess, AStreamThatDiesInsideAFrameIsReported) {
  auto stream = VoiceAudio(Fake("partial-frame")).Start("mic");
  EXPECT_EQ(stream->Stop(), 1);
  EXPECT_EQ(stream->TakeCapture().size(), 160u);  // the whole frame; the half is not a frame
  ASSERT_EQ(stream->ProtocolErrors().size(), 1u);
  EXPECT_NE(stream->ProtocolErrors()[0].find("inside a frame (160 bytes)"), std::string::npos);
  // A helper that exits before it is ready is an error, not a hang.
  EXPECT_NE(ErrorOf([] {
              VoiceAudio(Fake("exits-at-once")).Start("mic", {}, 5s);
            }).find("did not become ready"),
            std::string::npos);
}

}  // namespace
