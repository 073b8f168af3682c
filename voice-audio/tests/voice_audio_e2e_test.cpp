// The helper started as the host starts it, against worlds written by the test: the two queries,
// the stream's start and failures, its frames, playback and the end of a stream.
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

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs the helper as a child process on small JSON worlds and compares its exit status, standard
// output and standard error with what each world should lead to. A world is written before the
// child starts, because the child is given the file's path at its start. Queries close the input
// at once and wait for the end; stream tests first write a start line or send a signal. Worlds are
// spliced together from raw JSON text, so this constant has to stay one complete device object.
constexpr const char* kSpeakers =
    R"({"uid": "speakers", "name": "Speakers", "output": {"channels": 2}})";

// Gives each test a fresh directory for its worlds and removes it with them afterwards, so tests
// can reuse file names such as "virt.json" without meeting each other's files.
class VoiceAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this is a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/voice-audio-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the world atomically, to a file of its own unless named, and returns its path.
  std::string World(const std::string& text, std::string name = "") {
    // Unnamed worlds are numbered from "world1.json". Passing a name already used in the same test
    // replaces that file.
    if (name.empty()) name = "world" + std::to_string(++worlds_) + ".json";
    const fs::path path = dir_ / name;
    std::ofstream(path.string() + ".new") << text;
    fs::rename(path.string() + ".new", path);
    return path.string();
  }
  // `extra` lands between the device array and the closing brace, so it is either empty or starts
  // with a comma: `, "faults": {...}` adds a second top-level key beside "devices".
  std::string MicWorld(const std::string& extra = "") {
    return World(R"({"devices": [)" + std::string(kSpeakers) +
                 R"(, {"uid": "mic", "name": "Mic", "input": {"channels": 1},
                       "signal": {"type": "sine", "frequency": 440, "amplitude": 0.5}}])" +
                 extra + "}");
  }

  static std::unique_ptr<ChildProcess> Start(std::vector<std::string> args,
                                             const std::string& world, bool monitor = false,
                                             bool read_output = true) {
    // The helper's path goes in front of the caller's arguments, so an empty list in a test still
    // runs the helper, with no argument of its own.
    args.insert(args.begin(), KESTRUNE_VOICE_AUDIO);
    return std::make_unique<ChildProcess>(ChildProcess::Options{args, world, monitor, read_output});
  }
  // Runs a query to its end: the status and what it printed.
  struct Result {
    int status;
    std::string out, err;
  };
  static Result Query(std::vector<std::string> args, const std::string& world) {
    auto child = Start(std::move(args), world);
    // With its input closed, a mode that reads a start line sees the end of input instead of
    // waiting for a line that never comes.
    child->CloseInput();
    const int status = child->Wait();
    return {status, child->out(), child->err()};
  }

  fs::path dir_;
  int worlds_ = 0;
};

// The complete line with its newline. Tests compare all of standard error with it, so a second
// message, another key order or a missing newline fails them.
std::string FailureLine(const std::string& stage) {
  return R"({"event":"capture-failed","stage":")" + stage + "\"}\n";
}

TEST_F(VoiceAudio, CapabilitiesFollowTheMachine) {
  // The worlds separate the three answers: a null default output clears only `output`, a virtual
  // one clears it too, a denied permission clears `authorized`, and `ducking` is false both for
  // system version 13.6.0 and for a null version.
  const struct {
    std::string world;
    bool authorized, output, ducking;
  } cases[] = {
      {"", true, true, true},  // the built-in world
      {R"({"devices": [{"uid": "m", "input": {}}], "defaultOutput": null})", true, false, true},
      {R"({"devices": [{"uid": "v", "transport": "virtual", "output": {}}],
           "microphonePermission": "denied", "osVersion": "13.6.0"})",
       false, false, false},
      {R"({"devices": [{"uid": "s", "output": {}}], "osVersion": null})", true, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // An empty text is passed on as an empty path, with no file written and no number used, so the
    // three written worlds become 0.json to 2.json.
    const std::string world = c.world.empty() ? "" : World(c.world, std::to_string(n++) + ".json");
    const Result r = Query({"--capabilities"}, world);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.out.back(), '\n');
    const json caps = json::parse(r.out);
    // Pins the number of keys as well as their values: a capability added to the helper's answer
    // fails here until the test names it.
    EXPECT_EQ(caps.size(), 7u);
    EXPECT_EQ(caps["streamVersion"], 2);
    EXPECT_EQ(caps["duplexPlayback"], true);
    EXPECT_EQ(caps["mediaPlayback"], true);
    EXPECT_EQ(caps["microphoneAuthorized"], c.authorized) << c.world;
    EXPECT_EQ(caps["outputSupported"], c.output) << c.world;
    EXPECT_EQ(caps["virtualMicExternalReader"], false);
    EXPECT_EQ(caps["adaptiveDuckingSupported"], c.ducking) << c.world;
  }
}

TEST_F(VoiceAudio, TheVirtualMicrophonesOutsideReaderIsReported) {
  // The driver hosted from its bundle, read by an application it does not trust; the virtual
  // microphone itself is never offered as an input.
  const std::string world = World(R"({"devices": [{"uid": "speakers", "output": {}}],
      "plugins": [{"bundle": ")" KESTRUNE_DRIVER_BUNDLE R"(", "clients": [
        {"clientId": 1, "pid": 40001, "bundleId": "app.kestrune.host",
         "plays": {"frequency": 440, "amplitude": 0.3}},
        {"clientId": 2, "pid": 40002, "bundleId": "com.example.meeting", "reads": true}]}]})");
  const Result caps = Query({"--capabilities"}, world);
  ASSERT_EQ(caps.status, 0) << caps.err;
  // Client 2 reads the virtual microphone under a bundle id other than the host's, which turns
  // this answer true; the worlds of the capabilities test, which host no driver, expect false.
  EXPECT_EQ(json::parse(caps.out)["virtualMicExternalReader"], true);
  const Result inputs = Query({"--inputs"}, world);
  ASSERT_EQ(inputs.status, 0) << inputs.err;
  EXPECT_EQ(inputs.out, "{\"inputs\":[]}\n");
}

TEST_F(VoiceAudio, InputsListOnlyRealInputDevices) {
  Result r = Query({"--inputs"}, World(R"({"devices": [
      {"uid": "out", "output": {}},
      {"uid": "usb", "name": "USB Mic", "input": {}},
      {"uid": "virt", "transport": "virtual", "input": {}, "output": {}},
      {"uid": "both", "name": "Headset", "input": {}, "output": {}}],
      "defaultInput": "both", "microphonePermission": "denied"})"));
  ASSERT_EQ(r.status, 0) << r.err;
  // Arrays compare in order, so the inputs must come in the world's device order. "out" has no
  // input side and "virt" is virtual, so both drop out; the denied permission does not shorten the
  // list.
  EXPECT_EQ(json::parse(r.out), json::parse(R"({"inputs": [
      {"uid": "usb", "name": "USB Mic", "default": false},
      {"uid": "both", "name": "Headset", "default": true}]})"));

  r = Query({"--inputs"}, World(R"({"devices": [{"uid": "out", "output": {}}]})", "none.json"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"inputs\":[]}\n");

  r = Query({"--inputs"}, World(R"({"deviceListLength": 257})", "many.json"));
  EXPECT_EQ(r.status, 1);
  // A failed query prints no partial list: standard output stays empty and the stage goes to
  // standard error.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, FailureLine("device-limit"));

  r = Query({"--inputs"},
            World(R"({"faults": {"properties": [{"object": "system", "selector": "dev#",
                      "call": "data"}]}})",
                  "nolist.json"));
  EXPECT_EQ(r.err, FailureLine("devices"));
  EXPECT_EQ(r.out, "");
}

// No argument, or two, ends with status 1 and no message, while a single unknown argument reports
// a stage. The "--stream" cases get no start line, yet expect "unsupported-route" and not
// "invalid-input", so the permission and the output must be checked before the start line is read.
TEST_F(VoiceAudio, ArgumentsAndAdmission) {
  const std::string mic = MicWorld();
  const struct {
    std::vector<std::string> args;
    std::string world;
    int status;
    std::string err;
  } cases[] = {
      {{}, mic, 1, ""},
      {{"--inputs", "--capabilities"}, mic, 1, ""},
      {{"--help"}, mic, 1, FailureLine("unsupported-route")},
      {{"--stream"},
       World(R"({"microphonePermission": "notDetermined"})", "perm.json"),
       1,
       FailureLine("unsupported-route")},
      {{"--stream"},
       World(R"({"devices": [{"uid": "m", "input": {}}], "defaultOutput": null})", "noout.json"),
       1,
       FailureLine("unsupported-route")},
      {{"--stream"},
       World(
           R"({"devices": [{"uid": "m", "input": {}}, {"uid": "v", "transport": "virtual", "output": {}}]})",
           "virt.json"),
       1,
       FailureLine("unsupported-route")},
      {{"--capabilities"},
       World(R"({"faults": {"properties": [{"object": "system", "selector": "dOut"}]}})",
             "dout.json"),
       1,
       FailureLine("device-property")},
  };
  for (const auto& c : cases) {
    const Result r = Query(c.args, c.world);
    EXPECT_EQ(r.status, c.status) << c.world;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// These worlds pass admission, so each failure comes from the start line or from building the
// stream. The order of the checks shows in the stages: a uid that matches no usable input is
// "invalid-input", while a fault in reading device uids is "input-selection".
TEST_F(VoiceAudio, StartLineAndSetUpFailures) {
  const std::string mic = MicWorld();
  // One character longer than the 256-character uid tried below; both lengths end in
  // "invalid-input".
  const std::string long_uid(257, 'u');
  const struct {
    std::string start_line;
    std::string world;
    std::string stage;
  } cases[] = {
      {"", mic, "invalid-input"},  // input closed before a start line
      {"not json\n", mic, "invalid-input"},
      {R"({"inputUID": ""})"
       "\n",
       mic, "invalid-input"},
      {R"({"inputUID": ")" + long_uid + "\"}\n", mic, "invalid-input"},
      {R"({"inputUID": ")" + std::string(256, 'u') + "\"}\n", mic, "invalid-input"},  // unknown
      {R"({"inputUID": 5})"
       "\n",
       mic, "invalid-input"},
      {R"({"inputUID": "vmic"})"
       "\n",
       World(R"({"devices": [)" + std::string(kSpeakers) +
                 R"(, {"uid": "vmic", "transport": "virtual", "input": {}}]})",
             "vmic.json"),
       "invalid-input"},
      {R"({"inputUID": "mic"})"
       "\n",
       MicWorld(R"(, "faults": {"voiceProcessing": true})"), "voice-processing"},
      {R"({"inputUID": "mic"})"
       "\n",
       MicWorld(R"(, "faults": {"inputBinding": true})"), "input-selection"},
      {R"({"inputUID": "mic"})"
       "\n",
       MicWorld(R"(, "faults": {"outputBinding": true})"), "output-selection"},
      {R"({"inputUID": "mic"})"
       "\n",
       MicWorld(R"(, "faults": {"engineStart": true})"), "engine-start"},
      {R"({"inputUID": "mic"})"
       "\n",
       MicWorld(R"(, "faults": {"properties": [{"object": "system", "selector": "duid"}]})"),
       "input-selection"},
  };
  for (const auto& c : cases) {
    auto child = Start({"--stream"}, c.world);
    child->Write(c.start_line);
    // Closing the input after the line is harmless to the later cases: the set-up failure is still
    // the one reported. For the empty line it is the whole test.
    child->CloseInput();
    EXPECT_EQ(child->Wait(), 1) << c.start_line.substr(0, 60);
    // The message shows 60 characters at most, which keeps the long uids from flooding it.
    EXPECT_EQ(child->err(), FailureLine(c.stage)) << c.start_line.substr(0, 60);
    EXPECT_EQ(child->out(), "");
  }
}

TEST_F(VoiceAudio, AStopSignalBeforeTheStartLineEndsTheStreamNormally) {
  // Nothing yet, or half a line: the stream ends as any stopped stream does, with its summary
  // (nothing was played) and status 0, having built nothing.
  const std::string mic = MicWorld();
  for (int signal : {SIGTERM, SIGINT}) {
    for (const std::string sent : {"", R"({"inputUID": "mi)"}) {
      auto child = Start({"--stream"}, mic);
      child->Write(sent);
      // Signal n is bit n - 1 of the mask: SIGINT (2) gives 0x2 and SIGTERM (15) gives 0x4000,
      // together 0x4002.
      const uint64_t handled = 1u << (SIGTERM - 1) | 1u << (SIGINT - 1);
      // Wait until both handlers are installed. A signal sent earlier would meet the default
      // action and kill the child, and the status would not be 0.
      ASSERT_TRUE(
          ChildProcess::Eventually([&] { return (child->CaughtSignals() & handled) == handled; }));
      // The input is still open here, so it is the signal that ends the stream. Closing it first
      // would lead to "invalid-input" and status 1, as in the start line test.
      child->Signal(signal);
      EXPECT_EQ(child->Wait(), 0) << signal << " " << sent;
      EXPECT_EQ(child->err(), R"({"closed":true,"event":"probe-summary","mediaUnderruns":0})"
                              "\n")
          << signal << " " << sent;
      EXPECT_EQ(child->out(), "");
    }
  }
}

}  // namespace
