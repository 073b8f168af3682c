// The world file: its schema, the one-line problems of a malformed world, and the environment
// variable that names it.
#include "config/world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "world_fixture.h"

namespace kestrune::platform {
namespace {

// This has to be the first test in its process to touch the platform: an earlier call would have
// started the machine without the variable. For the same reason the variable is set before the
// first ReadList.
TEST(World, EnvironmentVariableNamesTheWorldFile) {
  // The machine starts at the first platform call of this process, here.
  char pattern[] = "/tmp/kestrune-env-world-XXXXXX";
  std::string dir = mkdtemp(pattern);
  std::ofstream(dir + "/w.json") << R"({"devices": [{"uid": "only", "output": {}}]})";
  setenv("KESTRUNE_PLATFORM_WORLD", (dir + "/w.json").c_str(), 1);
  // The size tells the worlds apart: this file has one device where the built-in world has two.
  EXPECT_EQ(test::ReadList(kAudioObjectSystemObject, kAudioHardwarePropertyDevices).size(), 1u);
  EXPECT_EQ(test::DeviceForUid("only"),
            test::ReadList(kAudioObjectSystemObject, kAudioHardwarePropertyDevices).at(0));
  std::filesystem::remove_all(dir);
}

TEST(World, ReadsAFullWorld) {
  // The text is passed in, so /worlds/a.json need not exist; the second argument is there to place
  // the relative path of the wav file.
  auto parsed = ParseWorld(R"({
    "comment": "two devices",
    "devices": [
      {"uid": "mic", "name": "USB Mic", "transport": "usb", "bufferFrames": 256,
       "input": {"channels": 2, "rate": 44100, "sample": "int16", "layout": "separate"},
       "signal": {"type": "wav", "path": "speech.wav", "loop": false}},
      {"uid": "out", "output": {}, "record": "/tmp/out.wav",
       "tapFormat": {"channels": 1, "rate": 44100}}
    ],
    "defaultOutput": "out",
    "processes": [{"pid": 10, "plays": {"type": "sine", "frequency": 300, "amplitude": 0.2}}],
    "applications": [{"pid": 10, "name": "Player", "policy": "prohibited"}],
    "microphonePermission": "notDetermined",
    "osVersion": "13.6.1",
    "faults": {"tapCreate": "nope", "engineStart": false,
               "properties": [{"object": "mic", "selector": "sfmt", "scope": "inpt"}]},
    "deviceListLength": 300,
    "runLoopHoldMs": 50
  })",
                           "/worlds/a.json");
  // ParseWorld gives either a World or a problem string. The streamed std::get runs when the
  // assertion fails, which is when the string is there; with a World it would throw.
  ASSERT_TRUE(std::holds_alternative<World>(parsed)) << std::get<std::string>(parsed);
  const World& world = std::get<World>(parsed);
  ASSERT_EQ(world.devices.size(), 2u);
  EXPECT_EQ(world.devices[0].transport, kAudioDeviceTransportTypeUSB);
  EXPECT_EQ(world.devices[0].input->layout, BufferLayout::kSeparate);
  EXPECT_EQ(world.devices[0].signal.path, "/worlds/speech.wav");  // relative to the world file
  EXPECT_EQ(world.default_input, "mic");                          // first input device
  EXPECT_EQ(world.processes[0].plays.kind, SignalSpec::Kind::kSine);
  EXPECT_EQ(world.applications[0].policy, ActivationPolicy::kProhibited);
  EXPECT_EQ(world.os_version->major, 13);
  EXPECT_EQ(world.os_version->patch, 1);
  // A fault switch given four characters becomes the status with that code, and 'nope' is the code
  // of this error. A switch set to false leaves its call without a fault.
  EXPECT_EQ(world.CallFault("tapCreate"), kAudioHardwareIllegalOperationError);
  EXPECT_FALSE(world.CallFault("engineStart").has_value());
  EXPECT_EQ(world.property_faults.at(0).scope, kAudioObjectPropertyScopeInput);
  EXPECT_EQ(world.device_list_length, 300u);
}

// Problems locate a nested fault by its path, with array items counted from 0: the misspelt
// "chanels" in the first device's output is reported at devices[0].output.
TEST(World, MalformedWorldsNameTheirProblem) {
  struct Case {
    const char* text;
    const char* problem;
  } cases[] = {
      {"{", "not valid JSON"},
      {"[]", "world: expected an object"},
      {R"({"speakers": []})", "unknown key \"speakers\""},
      {R"({"devices": [{"name": "x", "output": {}}]})", "devices[0]: missing key \"uid\""},
      {R"({"devices": [{"uid": "x"}]})", "needs \"input\" or \"output\""},
      {R"({"devices": [{"uid": "x", "output": {"chanels": 2}}]})",
       "devices[0].output: unknown key \"chanels\""},
      {R"({"devices": [{"uid": "x", "output": {}}, {"uid": "x", "output": {}}]})", "duplicate UID"},
      {R"({"devices": [{"uid": "x", "output": {}}], "defaultOutput": "y"})",
       "defaultOutput: no device has the UID \"y\""},
      {R"({"devices": [{"uid": "x", "output": {}}], "defaultInput": "x"})", "has no input"},
      {R"({"devices": [{"uid": "x", "input": {}, "signal": {"type": "square"}}]})",
       "unknown signal type \"square\""},
      {R"({"processes": [{"pid": 0}]})", "processes[0].pid"},
      {R"({"faults": {"tapCreat": true}})", "unknown fault switch \"tapCreat\""},
      {R"({"faults": {"tapCreate": "toolong"}})", "four-character code"},
      {R"({"osVersion": "fourteen"})", "osVersion: expected a version string"},
      {R"({"plugins": {}})", "plugins: expected an array of objects"},
      {R"({"hostTimeBase": "125/3"})", "hostTimeBase: expected an object"},
      {R"({"hostTimeBase": {"numer": 125}})", "hostTimeBase: missing key \"denom\""},
      {R"({"hostTimeBase": {"numer": 0, "denom": 1}})",
       "hostTimeBase.numer: expected an integer from 1 to 4294967295"},
      {R"({"hostTimeBase": {"numer": 1, "denom": 1, "rate": 2}})",
       "hostTimeBase: unknown key \"rate\""},
      // A live world takes devices, defaults and processes from the sound server alone.
      {R"({"soundServer": []})", "soundServer: expected an object"},
      {R"({"soundServer": {}})", "soundServer: missing key \"pulse\""},
      {R"({"soundServer": {"pulse": 1}})", "soundServer.pulse: expected a string"},
      {R"({"soundServer": {"pulse": null}})", "soundServer.pulse: expected a string"},
      {R"({"soundServer": {"pulse": "", "native": ""}})", "soundServer: unknown key \"native\""},
      {R"({"soundServer": {"pulse": "", "program": "jack"}})",
       "soundServer.program: must be \"pulseaudio\" or \"pipewire\""},
      {R"({"soundServer": {"pulse": "", "program": 2}})", "soundServer.program: expected a string"},
      {R"({"soundServer": {"pulse": ""}, "devices": []})",
       "devices: not allowed in a live world (soundServer): the sound server supplies it"},
      {R"({"soundServer": {"pulse": ""}, "processes": [{"pid": 10}]})",
       "processes: not allowed in a live world"},
      {R"({"soundServer": {"pulse": ""}, "defaultOutput": "speakers"})",
       "defaultOutput: not allowed in a live world"},
      {R"({"soundServer": {"pulse": ""}, "defaultInput": null})",
       "defaultInput: not allowed in a live world"},
      // Numbers beyond a double's range are refused, not thrown past the parser.
      {R"({"deviceListLength": 1e500})", "not valid JSON: number overflow"},
      {R"({"devices": [{"uid": "m", "input": {}, "signal": {"type": "sine", "frequency": -1e999}}]})",
       "not valid JSON: number overflow"},
      // Text from the file is quoted escaped, so the problem stays one printable line.
      {R"({"spe\nakers": 1})", R"(unknown key "spe\nakers")"},
      {"\x7f", R"(invalid literal; last read: '\x7f')"},
      {R"({"a\"b\\c\u001b[2J": 1})", R"(unknown key "a\"b\\c\x1b[2J")"},
      {R"({"devices": [{"uid": "x", "output": {}}], "defaultOutput": "y\r\tz"})",
       R"(no device has the UID "y\r\tz")"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseWorld(c.text, "/w.json");
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.text;
    const std::string& problem = std::get<std::string>(parsed);
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    // The cast matters where char is signed: bytes of 0x80 and above would turn negative and fail.
    // The bound shuts out line breaks and the escape character.
    for (char ch : problem) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << problem;
  }
}

TEST(World, ASoundServerMakesALiveWorldKeepingTheOtherSettings) {
  // Expected defaults come from the built-in world itself, so a new microphone or version setting
  // there needs no change here. The first row reads the version's major number, so the built-in
  // world must have a version.
  const World builtIn = DefaultWorld();
  struct Case {
    const char* text;
    const char* server;
    MicrophonePermission microphone;
    long os_major;  // 0: no OS version
    UInt32 hold_ms;
  } cases[] = {
      // Absent settings take the built-in world's values.
      {R"({"soundServer": {"pulse": ""}})", "", builtIn.microphone, builtIn.os_version->major, 0},
      {R"({"soundServer": {"pulse": "unix:/run/x/native"}, "microphonePermission": "denied",
          "osVersion": "13.1", "runLoopHoldMs": 40, "faults": {"engineStart": true},
          "applications": [{"pid": 7, "name": "Player"}]})",
       "unix:/run/x/native", MicrophonePermission::kDenied, 13, 40},
      {R"({"soundServer": {"pulse": "tcp:localhost:4713"}, "osVersion": null})",
       "tcp:localhost:4713", builtIn.microphone, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseWorld(c.text, "/w.json");
    ASSERT_TRUE(std::holds_alternative<World>(parsed)) << std::get<std::string>(parsed);
    const World& world = std::get<World>(parsed);
    EXPECT_EQ(world.machine, "live");
    EXPECT_EQ(world.sound_server, c.server);
    // Devices and defaults stay empty instead of taking the built-in world's, unlike the
    // microphone and version settings, since the sound server supplies them.
    EXPECT_TRUE(world.devices.empty());
    EXPECT_EQ(world.default_input, "");
    EXPECT_EQ(world.default_output, "");
    EXPECT_EQ(world.microphone, c.microphone);
    // A null osVersion means no version at all, whereas a missing key takes the built-in one; the
    // empty optional is mapped to 0 to match the table.
    EXPECT_EQ(world.os_version ? world.os_version->major : 0, c.os_major);
    EXPECT_EQ(world.run_loop_hold_ms, c.hold_ms);
  }
  // The second row is parsed again for settings the table has no columns for, so its place in the
  // table matters. Its fault is switched on with true instead of a code, which gives the
  // unspecified error.
  auto parsed = ParseWorld(cases[1].text, "");
  const World& live = std::get<World>(parsed);
  EXPECT_EQ(live.CallFault("engineStart"), kAudioHardwareUnspecifiedError);
  ASSERT_EQ(live.applications.size(), 1u);
  EXPECT_EQ(live.applications[0].name, "Player");
  // Without the key the world stays simulated.
  EXPECT_EQ(std::get<World>(ParseWorld("{}", "")).machine, "simulated");
}

TEST(World, DeepNestingIsRefusedWithoutRecursingIntoIt) {
  // The object around the brackets is a level of its own. With the limit of 100 named in the
  // message, 100 brackets make 101 levels and are refused, while 99 make exactly 100 and pass the
  // depth check.
  auto nested = [](int depth) {
    return R"({"plugins": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // Tens of thousands of levels would overflow the stack of any recursive copy or walk.
  for (int depth : {kMaxWorldDepth, 50000}) {
    auto parsed = ParseWorld(nested(depth), "/w.json");
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    EXPECT_NE(std::get<std::string>(parsed).find("nested more than 100 levels deep"),
              std::string::npos)
        << std::get<std::string>(parsed);
  }
  // One level less fits the limit and reaches the ordinary check of the key.
  auto parsed = ParseWorld(nested(kMaxWorldDepth - 1), "/w.json");
  ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
  // The whole message is compared, which shows that the depth check did not speak: the complaint
  // is that plugins holds an array where an object belongs.
  EXPECT_EQ(std::get<std::string>(parsed), "plugins: expected an array of objects");
}

TEST(World, ConstantSignalsReachNonFiniteValues) {
  // JSON has no literal for NaN, so the value comes as a string. The result is checked with isnan
  // because NaN is unequal even to itself.
  auto parsed = ParseWorld(
      R"({"devices": [{"uid": "m", "input": {}, "signal": {"type": "constant", "value": "nan"}}]})",
      "");
  ASSERT_TRUE(std::holds_alternative<World>(parsed));
  EXPECT_TRUE(std::isnan(std::get<World>(parsed).devices[0].signal.value));
}

TEST(World, AMalformedFileIsReportedOnOneLineNamingTheFile) {
  // Starting from a valid world means that what is captured comes from the rewrites. The fixture
  // returns to the built-in world at the end, which keeps the malformed one from later tests.
  test::WorldFile world("{}");
  ::testing::internal::CaptureStderr();
  world.Rewrite(R"({"devices": 5})");
  world.Rewrite(R"({"devices": 5})");
  world.Rewrite(R"({"devices": 5})");  // a problem that persists makes the world malformed
  std::string printed = ::testing::internal::GetCapturedStderr();
  // The whole capture is compared, so three rewrites with the same problem must print one line,
  // not three. ParseWorld's problem holds no file name; the prefix and path are added when it is
  // reported.
  EXPECT_EQ(printed,
            "kestrune-platform: world file " + world.path() + ": devices: expected an array\n");
  // A number out of range fails the calls too, instead of ending the program.
  ::testing::internal::CaptureStderr();
  // A new problem is reported even though the world is malformed already; the repeats let it
  // persist as above.
  for (int i = 0; i < 3; ++i) world.Rewrite(R"({"runLoopHoldMs": 1e500})");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("number overflow"), std::string::npos);
  AudioObjectID device = 0;
  // A program sees a malformed world through its calls: this query fails with the not-running
  // error instead of giving a default device.
  EXPECT_EQ(test::Read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, device),
            kAudioHardwareNotRunningError);
}

// The machine is made for the first world: a program started on the simulated machine cannot
// switch to a sound server later (the live machine's own tests start on a live world).
TEST(World, ALiveWorldAfterASimulatedOneIsMalformed) {
  test::WorldFile world("{}");
  ::testing::internal::CaptureStderr();
  // This text parses without a problem, as the live world test shows, so the refusal comes from
  // the machine already running as the simulated one. The repeats make the problem persist, yet it
  // is printed once.
  for (int i = 0; i < 3; ++i) world.Rewrite(R"({"soundServer": {"pulse": ""}})");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kestrune-platform: world file " + world.path() +
                ": the world asks for the live machine; this program runs the simulated machine\n");
  AudioObjectID device = 0;
  // The simulated machine does not carry on with its previous world: the query fails just as it
  // does for a file that cannot be parsed.
  EXPECT_EQ(test::Read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, device),
            kAudioHardwareNotRunningError);
}

}  // namespace
}  // namespace kestrune::platform
