// The client against the real voice helper on test worlds: both queries, a stream with its
// frames and every event, playback in both forms, each way of stopping, a failure's stage with
// the helper's own words, and commands the client refuses instead of letting the stream end.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kestrune_host/voice_audio.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kestrune::host;

// Gives each test a world with one output and one microphone, whose signal is a sine plus a
// delayed echo of the speakers. Tests that need a broken world overwrite the file before they
// start the helper.
class VoiceClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps test processes that run at the same time from sharing a file.
    world_ = fs::temp_directory_path() / ("host-voice-" + std::to_string(getpid()) + ".json");
    std::ofstream(world_) << R"({"devices": [{"uid": "speakers", "output": {"channels": 2}},
        {"uid": "mic", "name": "Mic", "input": {"channels": 1},
         "signal": {"type": "sine", "frequency": 1000, "amplitude": 0.25},
         "echo": {"from": "speakers", "delayMs": 20, "gain": 0.3}}]})";
  }
  void TearDown() override { fs::remove(world_); }
  VoiceAudio Helper() const {
    return VoiceAudio(std::string(KESTRUNE_BIN) + "/kestrune-voice-audio",
                      {{"KESTRUNE_PLATFORM_WORLD", world_.string()}});
  }
  fs::path world_;
};

TEST_F(VoiceClient, QueriesAreTyped) {
  const VoiceCapabilities caps = Helper().Capabilities();
  EXPECT_EQ(caps.streamVersion, 2);
  EXPECT_TRUE(caps.microphoneAuthorized);
  EXPECT_TRUE(caps.outputSupported);
  EXPECT_FALSE(caps.virtualMicExternalReader);
  const std::vector<InputDevice> inputs = Helper().Inputs();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].uid, "mic");
  EXPECT_EQ(inputs[0].name, "Mic");
  EXPECT_TRUE(inputs[0].isDefault);
}

// Runs the same session twice, stopping it once without a signal and once with SIGTERM. Both must
// exit with 0 and still deliver the closing summary.
TEST_F(VoiceClient, StreamsPlaysAndStops) {
  std::vector<int16_t> tone(4800);  // 300 ms at 16 kHz
  // A step of 0.2 radians per sample is about 509 Hz at 16 kHz, and the peak of 8000 stays well
  // inside the 16-bit range.
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<int16_t>(8000 * std::sin(0.2 * static_cast<double>(i)));
  for (int signal : {0, SIGTERM}) {
    VoiceStreamOptions options;
    // SetBypass throws on a stream that was started without this option.
    options.diagnostic = true;
    auto stream = Helper().Start("mic", options);
    const std::vector<uint32_t> speech = stream->Play(PlaybackChannel::kSpeech, 16000, tone);
    // At 16000 Hz a block is 1600 samples, so 4800 samples make three blocks and three ids.
    EXPECT_EQ(speech.size(), 3u);  // 100 ms blocks
    const std::vector<uint32_t> media =
        stream->Play(PlaybackChannel::kMedia, 16000, tone, PlaybackForm::kBinary);
    stream->SetBypass(true);
    // Waiting for both events before stopping proves that the helper acted on the commands, not
    // just that they were written.
    ASSERT_TRUE(stream->WaitForEvent(VoiceEvent::Kind::kDiagnosticBypass, 5s));
    ASSERT_TRUE(stream->WaitForEvent(VoiceEvent::Kind::kPlaybackRendered, 5s));
    stream->StopPlayback(PlaybackChannel::kMedia);
    EXPECT_EQ(stream->Stop(10s, signal), 0);
    // Events are taken after Stop, so the summary sent at the end is among them and must be the
    // last.
    const std::vector<VoiceEvent> events = stream->TakeEvents();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().kind, VoiceEvent::Kind::kProbeReady);
    EXPECT_EQ(events.back().kind, VoiceEvent::Kind::kProbeSummary);
    std::vector<double> queued;
    for (const VoiceEvent& event : events)
      if (event.kind == VoiceEvent::Kind::kPlaybackQueued) queued.push_back(event.id);
    // The six ids must come back in the order of the two Play calls, JSON blocks first and binary
    // ones after. They are compared as doubles because the event stores its id as one.
    EXPECT_EQ(queued, (std::vector<double>{double(speech[0]), double(speech[1]), double(speech[2]),
                                           double(media[0]), double(media[1]), double(media[2])}));
    const std::vector<int16_t> capture = stream->TakeCapture();
    EXPECT_GT(capture.size(), 1600u);
    // A capture frame of 320 bytes is 160 samples and a monitor frame of 960 bytes is 480, so any
    // remainder would mean that a partial frame was handed out.
    EXPECT_EQ(capture.size() % 160, 0u);
    EXPECT_EQ(stream->TakeMonitor().size() % 480, 0u);
    EXPECT_TRUE(stream->ProtocolErrors().empty());
    EXPECT_FALSE(stream->FailureStage());
  }
}

TEST_F(VoiceClient, FailuresCarryTheirStage) {
  try {
    // The helper rejects the unknown uid before it is ready, so the stage surfaces as an exception
    // from Start and no stream is returned.
    Helper().Start("no-such-mic");
    ADD_FAILURE() << "the stream started";
  } catch (const HelperFailure& failure) {
    EXPECT_EQ(failure.stage, "invalid-input");
  }
  auto stream = Helper().Start("mic");
  stream->Play(PlaybackChannel::kSpeech, 16000, std::vector<int16_t>(1600));
  // 7000 Hz is below the accepted range and is refused before anything is written. The clean stop
  // that follows shows that the stream was not disturbed.
  EXPECT_THROW(stream->Play(PlaybackChannel::kSpeech, 7000, std::vector<int16_t>(10)), HelperError);
  EXPECT_EQ(stream->Stop(), 0);
}

// An unknown key makes the world file invalid. The query and the stream collect diagnostics by
// separate paths, so both are checked for the line that names the cause.
TEST_F(VoiceClient, AFailureCarriesThePlatformsLine) {
  std::ofstream(world_) << R"({"devices": [], "speakers": true})";
  const auto platform_line = [](const HelperFailure& failure) {
    for (const std::string& line : failure.diagnostics)
      if (line.find("unknown key") != std::string::npos) return true;
    return false;
  };
  try {
    Helper().Capabilities();
    ADD_FAILURE() << "the query answered";
  } catch (const HelperFailure& failure) {
    EXPECT_TRUE(platform_line(failure)) << failure.what();
    // The line must also appear in the exception's message, for callers that log only what().
    EXPECT_NE(std::string(failure.what()).find("unknown key"), std::string::npos);
  }
  try {
    Helper().Start("mic");
    ADD_FAILURE() << "the stream started";
  } catch (const HelperFailure& failure) {
    EXPECT_TRUE(platform_line(failure)) << failure.what();
  }
}

// Covers refusals made by the client itself: a bypass on an ordinary stream, and playback after
// the stream has stopped.
TEST_F(VoiceClient, CommandsThatCannotSucceedAreRefusedAtOnce) {
  auto stream = Helper().Start("mic");
  // Outside the diagnostic mode the helper would end the stream on a bypass command.
  EXPECT_THROW(stream->SetBypass(true), HelperError);
  const std::vector<uint32_t> ids =
      stream->Play(PlaybackChannel::kSpeech, 16000, std::vector<int16_t>(1600));
  // The refused bypass sent nothing, so the stream is still alive to queue this block and to stop
  // with status 0.
  ASSERT_TRUE(stream->WaitForEvent(VoiceEvent::Kind::kPlaybackQueued, 5s));
  EXPECT_EQ(stream->Stop(), 0);
  EXPECT_FALSE(stream->FailureStage());
  EXPECT_THROW(stream->Play(PlaybackChannel::kSpeech, 16000, std::vector<int16_t>(1600)),
               HelperError);
  // The diagnostic check comes first in SetBypass, so this throws for the same reason as before
  // the stop.
  EXPECT_THROW(stream->SetBypass(false), HelperError);
  EXPECT_EQ(ids.size(), 1u);
}

}  // namespace
