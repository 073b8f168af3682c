// Misbehaving children: the client gives a clear error and never hangs; what it keeps of a
// helper's words and events is bounded; calls on a stream that has ended fail at once.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kestrune_host/voice_audio.h"

namespace {

using namespace std::chrono_literals;
using kestrune::host::DiagnosticTail;
using kestrune::host::HelperError;
using kestrune::host::HelperFailure;
using kestrune::host::kKeptEvents;
using kestrune::host::PlaybackChannel;
using kestrune::host::VoiceAudio;
using kestrune::host::VoiceEvent;
using kestrune::host::VoiceStream;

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

TEST(HelperProcess, AFailureCarriesTheHelpersLastLinesBounded) {
  std::vector<std::string> expected;
  for (int i = 14; i <= 20; ++i) expected.push_back("note " + std::to_string(i));
  expected.push_back(std::string(DiagnosticTail::kLineBytes, 'y'));
  ASSERT_EQ(expected.size(), DiagnosticTail::kLines);
  const VoiceAudio helper(Fake("notes-then-fails"));
  for (bool stream : {false, true}) {
    try {
      if (stream)
        helper.Start("mic");
      else
        helper.Capabilities();
      ADD_FAILURE() << "no failure";
    } catch (const HelperFailure& failure) {
      EXPECT_EQ(failure.stage, "engine-start");
      EXPECT_EQ(failure.diagnostics, expected) << (stream ? "stream" : "query");
      EXPECT_NE(std::string(failure.what()).find("engine-start: note 14 | note 15"),
                std::string::npos)
          << failure.what();
    }
  }
}

TEST(HelperProcess, EventsKeptForPullCallsAreBounded) {
  auto stream = VoiceAudio(Fake("many-events")).Start("mic");
  EXPECT_EQ(stream->Stop(), 0);  // its standard error is read to the end
  const std::vector<VoiceEvent> events = stream->TakeEvents();
  ASSERT_EQ(events.size(), kKeptEvents);
  EXPECT_EQ(events.back().renderedSamples, 3000u);  // the newest are kept
  EXPECT_EQ(events.front().renderedSamples, 3000u - kKeptEvents + 1);
  EXPECT_EQ(stream->DroppedEvents(), 3001u - kKeptEvents);
  // The first event of a kind still answers a wait, though the pull calls dropped it.
  ASSERT_TRUE(stream->WaitForEvent(VoiceEvent::Kind::kProbeReady, 0ms));
  EXPECT_EQ(stream->WaitForEvent(VoiceEvent::Kind::kPlaybackRendered, 0ms)->renderedSamples, 1u);
  EXPECT_TRUE(stream->TakeEvents().empty());
}

TEST(HelperProcess, CallsOnAnEndedStreamFailAtOnce) {
  const std::vector<int16_t> pcm(1600);
  // Ended by the host.
  auto stopped = VoiceAudio(Fake("many-events")).Start("mic");
  stopped->Stop();
  // Ended by itself: the helper exits after its frames.
  auto died = VoiceAudio(Fake("partial-frame")).Start("mic");
  EXPECT_FALSE(died->WaitForEvent(VoiceEvent::Kind::kProbeSummary, 5s));
  const struct {
    VoiceStream* stream;
    std::string why;
  } cases[] = {{stopped.get(), "it was stopped"}, {died.get(), "exited with status 1"}};
  for (const auto& c : cases) {
    EXPECT_NE(ErrorOf([&] { c.stream->Play(PlaybackChannel::kSpeech, 16000, pcm); }).find(c.why),
              std::string::npos)
        << c.why;
    EXPECT_NE(ErrorOf([&] { c.stream->StopPlayback(PlaybackChannel::kMedia); }).find("has ended"),
              std::string::npos)
        << c.why;
  }
}

}  // namespace
