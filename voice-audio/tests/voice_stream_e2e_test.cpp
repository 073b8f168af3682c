// The duplex stream end to end: frames of the world's microphone, playback heard by the output
// device and removed by voice processing, the render monitor, and every way a stream ends.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "signal_measures.h"
#include "talk_signal.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kStart = R"({"inputUID": "mic"})"
                               "\n";

class VoiceStream : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/voice-stream-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A world with speakers and a microphone hearing `signal` and, optionally, the speakers.
  std::string World(const std::string& signal, const std::string& extra = "",
                    const std::string& default_output = "speakers", bool echo = false) {
    const std::string text =
        R"({"devices": [{"uid": "speakers", "output": {"channels": 2}},
                        {"uid": "other", "output": {}},
                        {"uid": "mic", "input": {"channels": 1}, "signal": )" +
        signal + (echo ? R"(, "echo": {"from": "speakers", "delayMs": 40, "gain": 0.5})" : "") +
        R"(}], "defaultOutput": ")" + default_output + "\"" + extra + "}";
    const fs::path path = dir_ / "world.json";
    std::ofstream(path.string() + ".new") << text;
    fs::rename(path.string() + ".new", path);
    return path.string();
  }

  std::unique_ptr<ChildProcess> Stream(const std::string& world, const char* mode = "--stream",
                                       bool monitor = false, bool read_output = true) {
    auto child = std::make_unique<ChildProcess>(
        ChildProcess::Options{{KESTRUNE_VOICE_AUDIO, mode}, world, monitor, read_output});
    child->Write(kStart);
    EXPECT_TRUE(child->WaitForError("probe-ready")) << child->err();
    return child;
  }

  fs::path dir_;
};

std::vector<json> Events(const std::string& err) {
  std::vector<json> events;
  size_t start = 0;
  for (size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1)
    events.push_back(json::parse(err.substr(start, end - start)));
  return events;
}

TEST_F(VoiceStream, StreamsTheMicrophoneAsSixteenKilohertzFrames) {
  auto child = Stream(World(R"({"type": "sine", "frequency": 440, "amplitude": 0.5})"));
  ASSERT_TRUE(child->WaitForOutput(320 * 150));
  child->CloseInput();
  ASSERT_EQ(child->Wait(), 0) << child->err();
  const std::vector<json> events = Events(child->err());
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), json::parse(R"({"event": "probe-ready", "rate": 16000, "channels": 1,
      "streamVersion": 2, "binaryMedia": true, "duckingMode": "adaptive-min"})"));
  EXPECT_EQ(events.back(), json::parse(R"({"event": "probe-summary", "closed": true,
      "mediaUnderruns": 0})"));
  const std::string out = child->out();
  EXPECT_EQ(out.size() % 320, 0u);
  const std::vector<float> x = Samples(out);
  // The tone at its frequency and level, once the converter has settled.
  EXPECT_NEAR(ToneAmplitude(x, 1600, 16000, 440, 16000), 0.5, 0.05);
  EXPECT_NEAR(Rms(x, 1600, 16000), 0.5 / std::sqrt(2.0), 0.04);
}

// Plays the far end as speech commands of 100 ms and returns the capture.
std::string PlayFarEnd(ChildProcess& child, const std::string& pcm) {
  int blocks = 0;
  child.Write(PlayCommands(pcm, blocks));
  EXPECT_TRUE(
      child.WaitForError(R"({"event":"playback-queued","id":)" + std::to_string(blocks - 1)));
  EXPECT_TRUE(child.WaitForOutput(320 * 100 * pcm.size() / 32000));  // as long as the far end
  child.CloseInput();
  EXPECT_EQ(child.Wait(), 0) << child.err();
  return child.out();
}

TEST_F(VoiceStream, VoiceProcessingRemovesWhatTheHelperPlays) {
  const std::string world = World(R"("silence")", "", "speakers", /*echo=*/true);
  const std::string far = Talk(3.0);
  auto processed = Stream(world);
  const std::vector<float> cancelled = Samples(PlayFarEnd(*processed, far));
  EXPECT_EQ(Events(processed->err()).back()["mediaUnderruns"], 0);

  // The same with voice processing bypassed, and the render monitor on descriptor 3.
  auto bypassed = Stream(world, "--stream-diagnostic", /*monitor=*/true);
  bypassed->Write(R"({"type": "diagnostic-bypass", "enabled": true})"
                  "\n");
  ASSERT_TRUE(bypassed->WaitForError(R"({"enabled":true,"event":"diagnostic-bypass"})"));
  const std::vector<float> echo = Samples(PlayFarEnd(*bypassed, far));

  // From 1 s on the canceller has converged; the echo it leaves is at least 20 dB down.
  const double removed = 20 * std::log10(Rms(echo, 16000, 44000) / Rms(cancelled, 16000, 44000));
  EXPECT_GE(removed, 20.0) << Rms(echo, 16000, 44000) << " " << Rms(cancelled, 16000, 44000);
  EXPECT_GT(Rms(echo, 16000, 44000), 0.02);  // the bypassed microphone hears the speakers

  // The monitor carries the mix sent to the speakers in whole 960-byte frames, and the loop
  // counted what was audible.
  const std::string monitor = bypassed->monitor();
  EXPECT_EQ(monitor.size() % 960, 0u);
  EXPECT_GT(monitor.size(), 960u * 200);
  EXPECT_GT(Rms(Samples(monitor), 48000, 96000), 0.05);
  uint64_t rendered = 0;
  for (const json& event : Events(bypassed->err()))
    if (event["event"] == "playback-rendered") rendered = event["samples"];
  EXPECT_GT(rendered, 48000u);
}

TEST_F(VoiceStream, MediaPreRollUnderrunsAndNoMonitorWithoutTheDiagnosticMode) {
  auto child = Stream(World(R"("silence")"), "--stream", /*monitor=*/true);
  std::string block(9600, '\0');  // 100 ms at 48 kHz of quiet noise
  for (size_t i = 0; i < block.size(); i += 2) block[i] = static_cast<char>(i % 7);
  auto frame = [&](uint32_t id) {
    std::string header(12, '\0');
    header[1] = 1;
    for (int i = 0; i < 4; ++i) {
      header[2 + i] = static_cast<char>(id >> (8 * i));
      header[6 + i] = static_cast<char>(48000u >> (8 * i));
    }
    header[10] = static_cast<char>(block.size() & 0xff);
    header[11] = static_cast<char>(block.size() >> 8);
    return header + block;
  };
  child->Write(frame(1) + frame(2));  // 200 ms: past the 120 ms pre-roll, so media plays
  ASSERT_TRUE(child->WaitForError(R"({"event":"playback-queued","id":2})"));
  std::this_thread::sleep_for(600ms);  // both blocks have played: the queue has run dry
  child->Write(frame(4294967295u));
  ASSERT_TRUE(child->WaitForError(R"({"event":"playback-queued","id":4294967295})"));
  child->Write(R"({"type": "stop-playback", "channel": "media"})"
               "\n");
  child->CloseInput();
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(Events(child->err()).back(), json::parse(R"({"event": "probe-summary", "closed": true,
      "mediaUnderruns": 1})"));
  EXPECT_EQ(child->monitor(), "");
}

TEST_F(VoiceStream, EndsNormallyOnASignal) {
  for (int signal : {SIGTERM, SIGINT}) {
    auto child = Stream(World(R"("silence")"));
    ASSERT_TRUE(child->WaitForOutput(320 * 10));
    child->Signal(signal);
    EXPECT_EQ(child->Wait(), 0);
    EXPECT_NE(child->err().find(R"({"closed":true,"event":"probe-summary","mediaUnderruns":0})"),
              std::string::npos)
        << child->err();
  }
}

TEST_F(VoiceStream, AStopSignalLosesNoEventLineWaitingForAFullErrorPipe) {
  // The host leaves standard error unread until an event line waits for room, then stops the
  // stream: once it reads again, every acknowledged frame's event arrives whole, in order.
  ChildProcess child(ChildProcess::Options{{KESTRUNE_VOICE_AUDIO, "--stream"},
                                           World(R"("silence")"),
                                           /*monitor_fd=*/false,
                                           /*read_output=*/true,
                                           /*read_error=*/false});
  child.Write(kStart);
  ASSERT_TRUE(child.WaitForOutput(320));  // running
  constexpr uint32_t kFrames = 3000;      // far more event text than a pipe holds
  std::string frames;
  for (uint32_t id = 0; id < kFrames; ++id) {
    std::string frame(14, '\0');
    frame[1] = 1;
    for (int i = 0; i < 4; ++i) {
      frame[2 + i] = static_cast<char>(id >> (8 * i));
      frame[6 + i] = static_cast<char>(48000u >> (8 * i));
    }
    frame[10] = 2;  // one sample
    frames += frame;
  }
  child.Write(frames);
  ASSERT_TRUE(ChildProcess::Eventually([&] { return child.SleepsIn().ends_with("pipe_write"); }));
  child.Signal(SIGTERM);
  std::this_thread::sleep_for(100ms);  // the signal lands while the line still waits
  child.ReadError();
  ASSERT_EQ(child.Wait(), 0) << child.err().substr(0, 400);
  const std::vector<json> events = Events(child.err());  // every line is whole JSON
  std::vector<uint32_t> ids;
  for (const json& event : events)
    if (event["event"] == "playback-queued") ids.push_back(event["id"]);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != i) {
      ADD_FAILURE() << "the event of id " << i << " is missing";
      break;
    }
  }
  EXPECT_GT(ids.size(), 1000u);  // at least what filled the pipe
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "probe-summary");
}

TEST_F(VoiceStream, AReaderThatStallsOrClosesEndsTheStream) {
  {
    auto child = Stream(World(R"("silence")"), "--stream", false, /*read_output=*/false);
    EXPECT_EQ(child->Wait(), 1);  // about 2 s of frames fill the pipe
    EXPECT_TRUE(child->err().ends_with(R"({"event":"capture-failed","stage":"consumer-stalled"})"
                                       "\n"))
        << child->err();
  }
  {
    auto child = Stream(World(R"("silence")"), "--stream", false, /*read_output=*/false);
    child->CloseOutput();
    EXPECT_EQ(child->Wait(), 1);
    EXPECT_TRUE(child->err().ends_with(R"({"event":"capture-failed","stage":"consumer-stalled"})"
                                       "\n"))
        << child->err();
  }
}

TEST_F(VoiceStream, AChangedDefaultOutputEndsTheStreamWithOrWithoutAListener) {
  for (const std::string extra : {"", R"(, "faults": {"listenerRegistration": true})"}) {
    auto child = Stream(World(R"("silence")", extra));
    ASSERT_TRUE(child->WaitForOutput(320 * 5));
    World(R"("silence")", extra, "other");
    EXPECT_EQ(child->Wait(), 1);
    EXPECT_TRUE(
        child->err().ends_with(R"({"event":"capture-failed","stage":"output-route-changed"})"
                               "\n"))
        << extra << child->err();
  }
}

TEST_F(VoiceStream, AHeldLoopOverrunsTheMicrophoneRing) {
  auto child = Stream(World(R"("silence")", R"(, "runLoopHoldMs": 2500)"));
  EXPECT_EQ(child->Wait(), 1);
  EXPECT_TRUE(child->err().ends_with(R"({"event":"capture-failed","stage":"capture-overrun"})"
                                     "\n"))
      << child->err();
}

}  // namespace
