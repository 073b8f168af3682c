// The probe's command line and its two queries, run as the host application runs them.
#include <set>

#include "probe_harness.h"

namespace kestrune::probe::test {
namespace {

// One finished run: the exit status, the output as raw text and the parsed events. Output and
// events are kept apart so that a test can show that a query emits no events and that a failure
// leaves the output empty.
struct Outcome {
  int status = -1;
  std::string output;
  std::vector<Json> events;
};

// Lets the probe finish before its output and events are collected, so the tests compare complete
// results.
Outcome RunOnce(const WorldFile& world, const std::vector<std::string>& args) {
  Probe probe(world, args);
  Outcome run;
  run.status = probe.Finish();
  run.output = probe.Output();
  run.events = probe.Events();
  return run;
}

Json Failed(const std::string& stage) {
  return {{"event", "media-failed"}, {"stage", stage}};
}
// The second of the two events after a failure in the options; `closed` is true because there was
// nothing to release.
const Json kClosedEmpty = {{"event", "media-closed"}, {"closed", true}, {"samples", 0}};

Json BasicWorld() {
  return {{"devices", {OutputDevice("speakers")}}};
}

// The list includes no arguments at all and an unknown option, which on a newer system fail with a
// stage of their own. Getting the version failure here shows that the version is checked before
// the arguments are parsed. The single event also shows that no "media-closed" follows.
TEST(ProbeCommandLine, AnOldSystemGetsOnlyTheVersionLineForEveryInvocation) {
  Json world = BasicWorld();
  world["osVersion"] = "14.1.0";
  WorldFile file(world);
  for (auto args : std::vector<std::vector<std::string>>{
           {"--capabilities"}, {"--applications"}, {"--raw-microphone"}, {}, {"--nonsense"}}) {
    Outcome run = RunOnce(file, args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.events, std::vector<Json>{Failed("macos-version")});
  }
  world["osVersion"] = "14.2.0";  // exactly new enough
  file.Rewrite(world);
  EXPECT_EQ(RunOnce(file, {"--capabilities"}).status, 0);
}

// The cases form two groups. No option, an unknown one, or a missing or extra value gives
// "explicit-source-required"; a well-formed option with an unusable pid gives "invalid-source".
// `--observe-pid 1 2` is in the first group although 1 is a bad pid in `--capture-app-pid 1`, so
// the number of arguments is judged first. 2147483648 is one above the largest signed 32-bit
// value.
TEST(ProbeCommandLine, BadOptionsAndProcessIdsFailBeforeAnythingIsSetUp) {
  WorldFile file(BasicWorld());
  struct Case {
    std::vector<std::string> args;
    const char* stage;
  };
  std::vector<Case> cases = {
      {{}, "explicit-source-required"},
      {{"--unknown"}, "explicit-source-required"},
      {{"--capabilities", "5"}, "explicit-source-required"},
      {{"--observe-pid"}, "explicit-source-required"},
      {{"--raw-microphone", "12"}, "explicit-source-required"},
      {{"--observe-pid", "1", "2"}, "explicit-source-required"},
      {{"--observe-pid", "12ab"}, "invalid-source"},
      {{"--source-pid", ""}, "invalid-source"},
      {{"--capture-app-pid", "1"}, "invalid-source"},
      {{"--source-app-pid", "0"}, "invalid-source"},
      {{"--route-default-output", "-5"}, "invalid-source"},
      {{"--capture-default-output", "2147483648"}, "invalid-source"},
      {{"--source-pid", " 7"}, "invalid-source"},
  };
  for (const Case& c : cases) {
    Outcome run = RunOnce(file, c.args);
    EXPECT_EQ(run.status, 1) << c.stage;
    EXPECT_EQ(run.output, "");
    // The whole list is compared, so an extra event from a setup that had already begun would fail
    // the test.
    EXPECT_EQ(run.events, (std::vector<Json>{Failed(c.stage), kClosedEmpty}))
        << (c.args.empty() ? "" : c.args[0]);
  }
  // 2 and 2147483647 pass the parse: no process 2147483647 exists, so the source is unavailable.
  Outcome run = RunOnce(file, {"--observe-pid", "2147483647"});
  // Only the first event is checked; `at` throws if there is none.
  EXPECT_EQ(run.events.at(0), Failed("source-unavailable"));
}

TEST(ProbeCapabilities, DefaultOutputFollowsTheDeviceAndFormat) {
  struct Case {
    Json device;
    bool supported;
  };
  Json aggregate = OutputDevice("out");
  aggregate["transport"] = "aggregate";
  Json virtual_device = OutputDevice("out");
  virtual_device["transport"] = "virtual";
  Json integer = OutputDevice("out");
  integer["output"]["sample"] = "int16";
  std::vector<Case> cases = {
      {OutputDevice("out", 2, 48000), true},
      {OutputDevice("out", 1, 16000), true},
      {aggregate, false},
      {virtual_device, false},
      {integer, false},
      {OutputDevice("out", 4, 44100), false},
      {OutputDevice("out", 2, 44100.5), false},
      {OutputDevice("out", 2, 8000), false},
  };
  for (const Case& c : cases) {
    WorldFile file(Json{{"devices", {c.device}}});
    Outcome run = RunOnce(file, {"--capabilities"});
    ASSERT_EQ(run.status, 0);
    EXPECT_TRUE(run.events.empty());
    ASSERT_EQ(run.output.back(), '\n');
    Json capabilities = Json::parse(run.output);
    // Compares the whole object, so an added or missing key fails as well; only `defaultOutput`
    // depends on the device.
    EXPECT_EQ(capabilities, (Json{{"processTree", true},
                                  {"selectedMedia", true},
                                  {"defaultOutput", c.supported},
                                  {"virtualMicExternalReader", false}}))
        << c.device.dump();
  }
  // No default output at all, or one whose type cannot be read.
  WorldFile none(Json{{"devices", {{{"uid", "mic"}, {"input", Json::object()}}}}});
  EXPECT_FALSE(Json::parse(RunOnce(none, {"--capabilities"}).output)["defaultOutput"]);
  WorldFile unreadable(
      Json{{"devices", {OutputDevice("out")}},
           {"faults", {{"properties", {{{"object", "out"}, {"selector", "tran"}}}}}}});
  // A transport type that cannot be read counts as unsupported: the query still prints its object
  // instead of failing.
  EXPECT_FALSE(Json::parse(RunOnce(unreadable, {"--capabilities"}).output)["defaultOutput"]);
}

TEST(ProbeApplications, ListsAtMost128RegularApplicationsWithUsableNames) {
  Json applications = Json::array();
  // 200 regular applications (pids need not exist: the list is taken as the system gives it).
  for (int i = 0; i < 200; ++i)
    applications.push_back(RegularApplication(100000 + i, "App " + std::to_string(i)));
  WorldFile file(Json{{"applications", applications}});
  Outcome run = RunOnce(file, {"--applications"});
  ASSERT_EQ(run.status, 0);
  Json list = Json::parse(run.output)["applications"];
  EXPECT_EQ(list.size(), 128u);
  for (const Json& entry : list) {
    // Ties each name to its pid, such as 100007 to "App 7", without fixing which 128 of the 200
    // are listed.
    EXPECT_EQ(entry["name"], "App " + std::to_string(entry["pid"].get<int>() - 100000));
  }

  // Names and policies that keep an application out, and the host's own application.
  Json few = Json::array({
      RegularApplication(200001, "Player"), RegularApplication(200002, ""),
      RegularApplication(200003, std::string(257, 'n')),
      RegularApplication(200004, std::string(256, 'n')),
      RegularApplication(200005, "\xF0\x9F\x8E\xB5" + std::string(255, 'n')),  // 257 units
      Json{{"pid", 200006}, {"name", "Helper"}, {"policy", "accessory"}},
      Json{{"pid", 200007}, {"name", "Daemon"}, {"policy", "prohibited"}},
      RegularApplication(1, "Launcher"),
      RegularApplication(getpid(), "Host"),  // the probe's parent: the host application
  });
  file.Rewrite(Json{{"applications", few}});
  run = RunOnce(file, {"--applications"});
  ASSERT_EQ(run.status, 0);
  EXPECT_TRUE(run.events.empty());
  std::set<int> pids;
  Json listed = Json::parse(run.output)["applications"];
  for (const Json& entry : listed) pids.insert(entry["pid"].get<int>());
  // The limit is 256 UTF-16 units, inclusive: 200004 has exactly 256 and stays, 200003 has 257 and
  // goes. In 200005 the first character takes two units, so 256 characters make 257 units and it
  // is left out. Comparing sets ignores the order of the list.
  EXPECT_EQ(pids, (std::set<int>{200001, 200004}));
}

}  // namespace
}  // namespace kestrune::probe::test
