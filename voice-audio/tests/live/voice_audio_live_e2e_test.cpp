// The voice helper, unchanged, on a real sound server: the private server of the test, reached
// through a world file that names it. The queries list the server's devices, a stream records its
// microphone in real time and removes the echo of what the helper plays there, and faults of the
// server end the stream with its stage word without hanging.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "live_voice.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string FailureLine(const std::string& stage) {
  return R"({"event":"capture-failed","stage":")" + stage + "\"}\n";
}

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
  for (auto until = std::chrono::steady_clock::now() + limit; !pred();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string LastLine(const std::string& text) {
  const size_t end = text.ends_with('\n') ? text.size() - 1 : text.size();
  const size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
  return text.substr(start == std::string::npos ? 0 : start + 1);
}

struct Result {
  int status;
  std::string out, err;
};
Result Query(LiveVoice& live, const std::string& mode, const std::string& world = "") {
  auto child = live.Start(mode, false, world);
  child->CloseInput();
  const int status = child->Wait(10s);
  return {status, child->out(), child->err()};
}

TEST(LiveVoiceAudio, QueriesListTheServersDevicesAndDefaults) {
  LiveVoice live;
  const json mic_and_headset = json::parse(R"({"inputs": [
      {"uid": "mic", "name": "Microphone", "default": false},
      {"uid": "headset", "name": "Headset", "default": true}]})");
  const struct {
    std::vector<std::vector<std::string>> changes;  // pactl commands, applied in turn
    json inputs;
    bool output_supported;
  } cases[] = {
      // The fixture's server: its microphone (monitors are not inputs), hardware speakers.
      {{},
       json::parse(R"({"inputs": [{"uid": "mic", "name": "Microphone", "default": true}]})"),
       true},
      // A USB source becomes the default input; a source without a bus is virtual, not offered.
      {{{"load-module", "module-remap-source", "source_name=headset", "master=room.monitor",
         "source_properties='device.bus=usb device.description=Headset'"},
        {"load-module", "module-remap-source", "source_name=virtual", "master=room.monitor"},
        {"set-default-source", "headset"}},
       mic_and_headset,
       true},
      // The default output becomes a virtual sink: no supported output.
      {{{"set-default-sink", "room"}}, mic_and_headset, false},
  };
  for (const auto& c : cases) {
    for (const auto& change : c.changes) {
      int status = 0;
      live.Pactl(change, &status);
      ASSERT_EQ(status, 0) << change[0];
    }
    const Result inputs = Query(live, "--inputs");
    ASSERT_EQ(inputs.status, 0) << inputs.err;
    EXPECT_EQ(inputs.err, "");
    EXPECT_EQ(json::parse(inputs.out), c.inputs);

    const Result caps = Query(live, "--capabilities");
    ASSERT_EQ(caps.status, 0) << caps.err;
    EXPECT_EQ(caps.err, "");
    EXPECT_EQ(json::parse(caps.out), json({{"streamVersion", 2},
                                           {"duplexPlayback", true},
                                           {"mediaPlayback", true},
                                           {"microphoneAuthorized", true},
                                           {"outputSupported", c.output_supported},
                                           {"virtualMicExternalReader", false},
                                           {"adaptiveDuckingSupported", true}}));
  }
}

TEST(LiveVoiceAudio, AnUnreachableServerOrAMalformedLiveWorldFailsWithOneProblemLine) {
  LiveVoice live;
  const bool pipewire = live.server().kind() == kestrune::pulse::ServerKind::kPipeWire;
  const std::string program = pipewire ? "pipewire" : "pulseaudio";
  const std::string other = pipewire ? "pulseaudio" : "pipewire";
  const auto expecting = [&](const std::string& name) {
    return live.WorldFile(R"({"soundServer": {"pulse": ")" + live.server().server() +
                          R"(", "program": ")" + name + R"("}})");
  };
  EXPECT_EQ(Query(live, "--inputs", expecting(program)).status, 0);
  const struct {
    std::string world, problem;  // the world file, words of its problem line
  } cases[] = {
      {live.WorldFile(R"({"soundServer": {"pulse": "unix:/nonexistent/kestrune/native"}})"),
       R"(cannot reach sound server "unix:/nonexistent/kestrune/native")"},
      {live.WorldFile(R"({"soundServer": {"pulse": ")" + live.server().server() +
                      R"("}, "devices": [{"uid": "mic", "input": {}}]})"),
       "devices: not allowed in a live world"},
      // Another program than the world expects serves the socket.
      {expecting(other), "\" is " + program + " (\""},
      {expecting(other), "not the " + other + " the world expects"},
  };
  for (const auto& c : cases) {
    for (const char* mode : {"--capabilities", "--inputs", "--stream"}) {
      const Result r = Query(live, mode, c.world);
      EXPECT_EQ(r.status, 1) << mode << " " << c.world;
      EXPECT_EQ(r.out, "");
      // The problem on one line, then the failure.
      ASSERT_TRUE(r.err.starts_with("kestrune-platform: ")) << r.err;
      EXPECT_NE(r.err.substr(0, r.err.find('\n')).find(c.problem), std::string::npos) << r.err;
      EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), FailureLine("device-property")) << r.err;
    }
  }
}

// PipeWire without its session manager answers but names no defaults and links no stream: the
// helper says so on one line and fails at once instead of waiting for audio.
TEST(LiveVoiceAudio, PipeWireWithoutItsSessionManagerFailsWithOneProblemLine) {
  if (kestrune::testing::TestServerKind() != kestrune::pulse::ServerKind::kPipeWire)
    GTEST_SKIP() << "a PipeWire fault";
  LiveVoice live({kestrune::pulse::ServerKind::kPipeWire, false});
  for (const char* mode : {"--inputs", "--stream"}) {
    const auto started = std::chrono::steady_clock::now();
    auto child = live.Start(mode);
    child->Write("{\"inputUID\": \"mic\"}\n");
    child->CloseInput();
    EXPECT_EQ(child->Wait(10s), 1) << mode;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << mode;
    const std::string err = child->err();
    ASSERT_TRUE(err.starts_with("kestrune-platform: soundServer: ")) << err;
    EXPECT_NE(
        err.substr(0, err.find('\n')).find("its session manager (wireplumber) is not running"),
        std::string::npos)
        << err;
    EXPECT_EQ(LastLine(err), FailureLine("device-property")) << err;
  }
}

TEST(LiveVoiceStream, DeliversWholeFramesAtRealTimeRate) {
  LiveVoice live;
  auto child = live.Stream();
  ASSERT_GE(child->out().size(), 320u) << child->err();
  // Three seconds in, past any start-up, before the rate is measured.
  ASSERT_TRUE(child->WaitForOutput(320 * 300)) << child->err();
  const size_t first = child->out().size();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(10s);
  const size_t last = child->out().size();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The microphone's tap delivers 100 ms at a time: each end of the window may fall anywhere in
  // a delivery, 10 frames in 10 s each.
  EXPECT_NEAR(double(last - first) / 320 / seconds, 100.0, 2.5);
  child->CloseInput();
  EXPECT_EQ(child->Wait(), 0) << child->err();
  EXPECT_EQ(child->out().size() % 320, 0u);
  EXPECT_EQ(LastLine(child->err()), R"({"closed":true,"event":"probe-summary","mediaUnderruns":0})"
                                    "\n");
}

// What the microphone hears reaches the stream from the first moment: a player asking for no
// latency lets the speakers' null sink (which the microphone hears) render two seconds a block,
// and a new recording there hears nothing until that block has played unless the sink starts
// again from now. The audio missing from the start (the time from "probe-ready" to the first
// output, plus the silence before the tone) stays under 100 ms.
TEST(LiveVoiceStream, DeliversWhatTheMicrophoneHearsFromTheFirstMoment) {
  LiveVoice live;
  std::string tone(16000 * 30 * 2, '\0');
  for (size_t i = 0; i < tone.size() / 2; ++i) {
    const auto s =
        static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 400.0 * double(i) / 16000));
    tone[2 * i] = static_cast<char>(s & 0xff);
    tone[2 * i + 1] = static_cast<char>((s >> 8) & 0xff);
  }
  auto player = live.Talker(tone, 16000, "speakers", 0);
  ASSERT_TRUE(WaitUntil([&] { return !live.Pactl({"list", "short", "sink-inputs"}).empty(); }));
  std::this_thread::sleep_for(200ms);  // its start has the sink render a block of two seconds

  auto child = live.Start("--stream");
  child->Write("{\"inputUID\": \"mic\"}\n");
  ASSERT_TRUE(child->WaitForError("probe-ready")) << child->err();
  const auto ready = std::chrono::steady_clock::now();
  ASSERT_TRUE(child->WaitForOutput(2)) << child->err();
  const auto first_output = std::chrono::steady_clock::now();
  const auto silent_samples = [&]() -> std::optional<size_t> {
    const std::string out = child->out();
    for (size_t i = 0; i + 1 < out.size(); i += 2) {
      const auto s = static_cast<int16_t>(uint8_t(out[i]) | uint8_t(out[i + 1]) << 8);
      if (std::abs(s) > 300) return i / 2;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(WaitUntil([&] { return silent_samples().has_value(); })) << child->err();
  // What was playing is there from the stream's first moment: under 100 ms of it is missing.
  // The engine's microphone tap hands over 100 ms at a time, as on the target, so the first
  // frame leaves up to one delivery after the audio in it was heard.
  const auto missing = std::chrono::milliseconds(*silent_samples() * 1000 / 16000);
  EXPECT_LT(missing, 100ms);
  EXPECT_LT(first_output - ready, 100ms + 100ms);
  child->CloseInput();
  EXPECT_EQ(child->Wait(), 0) << child->err();
}

// The far end's level from the second second of its talk on (the canceller has converged), and
// the near end's loudest second.
struct Heard {
  double far_end, near_end;
};
Heard HearBothEnds(LiveVoice& live, bool bypassed) {
  const TalkRun run = RunTalk(live, bypassed, 3.0, 2.0);
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<float>& x = run.capture;
  EXPECT_GE(x.size(), run.near_start + 2 * 16000) << run.err;
  double near_end = 0;
  for (size_t from = run.near_start; from + 16000 <= x.size(); from += 1600)
    near_end = std::max(near_end, Rms(x, from, from + 16000));
  return {Rms(x, run.far_start + 16000, run.far_start + 3 * 16000), near_end};
}

TEST(LiveVoiceStream, RemovesTheEchoOfWhatItPlaysAndKeepsTheNearEnd) {
  LiveVoice live;
  const Heard processed = HearBothEnds(live, false);
  const Heard bypassed = HearBothEnds(live, true);
  EXPECT_GT(bypassed.far_end, 0.02);  // the bypassed microphone hears the helper's playback
  EXPECT_GT(bypassed.near_end, 0.02);
  EXPECT_GE(20 * std::log10(bypassed.far_end / processed.far_end), 20.0)
      << bypassed.far_end << " " << processed.far_end;
  EXPECT_LE(std::fabs(20 * std::log10(processed.near_end / bypassed.near_end)), 3.0)
      << processed.near_end << " " << bypassed.near_end;
}

TEST(LiveVoiceStream, FaultsOfTheServerEndOrLeaveTheStreamWithoutHanging) {
  const struct {
    const char* fault;
    std::function<void(LiveVoice&)> cause;
    int status;
    std::string last_line;
    std::string problem = "";  // on a line of the platform's before it
  } cases[] = {
      {"the default output switched",
       [](LiveVoice& live) {
         live.Pactl({"set-default-sink", "room"});
       },
       1, FailureLine("output-route-changed")},
      // The default output can no longer be read.
      {"the server killed", [](LiveVoice& live) { live.server().kill(); }, 1,
       FailureLine("device-property"), "went away"},
      // Back on the same socket a moment later: the stream has lost its devices all the same.
      {"the server restarted", [](LiveVoice& live) { live.server().restart(); }, 1,
       FailureLine("device-property"), "went away"},
      {"the microphone removed",
       [](LiveVoice& live) {
         live.Pactl({"unload-module", live.ModuleIndex("module-remap-source")});
       },
       0,
       R"({"closed":true,"event":"probe-summary","mediaUnderruns":0})"
       "\n"},
  };
  for (const auto& c : cases) {
    LiveVoice live;
    auto child = live.Stream();
    ASSERT_GE(child->out().size(), 320u) << c.fault << child->err();
    const size_t before = child->out_size();
    c.cause(live);
    // A failure ends the stream at once; otherwise it goes on delivering frames (silence once the
    // microphone is gone) until the host closes it.
    if (c.status != 0)
      EXPECT_TRUE(child->WaitForError("capture-failed", 5s)) << c.fault << child->err();
    else
      EXPECT_TRUE(child->WaitForOutput(before + 320 * 100, 5s)) << c.fault << child->err();
    child->CloseInput();
    EXPECT_EQ(child->Wait(10s), c.status) << c.fault << "\n" << child->err();
    EXPECT_EQ(LastLine(child->err()), c.last_line) << c.fault;
    if (!c.problem.empty()) {
      EXPECT_NE(child->err().find(c.problem), std::string::npos) << child->err();
    }
  }
}

}  // namespace
