// The duplex stream end to end: frames of the world's microphone, playback heard by the output
// device and removed by voice processing, the render monitor, and every way a stream ends.
#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "signal_measures.h"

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
