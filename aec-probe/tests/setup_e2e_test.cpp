// Every stage word of stream setup, and of the IO path, reached by a world or a fault switch;
// the teardown's "closed" with failing teardown calls.
#include "probe_harness.h"

namespace kestrune::probe::test {
namespace {

// A machine with speakers, a microphone, a playing process, and an application with one helper
// process that plays.
class SetupTest : public ::testing::Test {
 protected:
  // A world in which setup succeeds; each case changes its own copy. The cases address devices by
  // position, 0 for the speakers and 1 for the microphone, so the order must stay.
  Json World() const {
    return {{"devices",
             {OutputDevice("speakers"),
              {{"uid", "mic"}, {"input", {{"channels", 1}}}, {"signal", Sine(440, 0.5)}}}},
            {"defaultOutput", "speakers"},
            {"defaultInput", "mic"},
            {"processes", {Process(source_.pid(), Sine(1000, 0.5)), Process(app_.helper(0))}},
            {"applications", {RegularApplication(app_.pid(), "Player")}}};
  }
  // Indexing creates the "faults" object on first use, so the base world does not need one.
  static void Fault(Json& world, const std::string& name) { world["faults"][name] = "nope"; }
  static void PropertyFault(Json& world, Json fault) {
    // push_back turns a missing entry into an array, so the first fault needs no preparation and
    // further ones add to it.
    world["faults"]["properties"].push_back(std::move(fault));
  }
  std::string Pid(const ChildProcess& child) const { return std::to_string(child.pid()); }

  ChildProcess source_;
  ChildProcess app_{1};
};

TEST_F(SetupTest, EachSetupStageFailsWithItsWordAndClosesCleanly) {
  // Started and ended at once, to get a well-formed id that no longer belongs to a running
  // process.
  ChildProcess ended;
  const std::string ended_pid = std::to_string(ended.pid());
  ended.End();
  const std::string source = Pid(source_), app = Pid(app_);
  const std::string helper = std::to_string(app_.helper(0));
  struct Case {
    std::vector<std::string> args;
    std::function<void(Json&)> change;
    const char* stage;
  };
  // For cases where the arguments alone cause the failure.
  auto none = [](Json&) {};
  std::vector<Case> cases = {
      {{"--route-default-output", ended_pid}, none, "invalid-source"},
      {{"--route-default-output", app},
       [](Json& w) { w["devices"][0]["transport"] = "aggregate"; },
       "unsupported-format"},
      {{"--capture-default-output", app},
       [](Json& w) { w["devices"][0]["output"]["sample"] = "int16"; },
       "unsupported-format"},
      {{"--route-default-output", app}, [](Json& w) { Fault(w, "processList"); }, "process-list"},
      {{"--route-default-output", app},
       [](Json& w) { w["processListLength"] = 1025; },
       "process-limit"},
      {{"--route-default-output", app},
       [](Json& w) {
         // Set for data reads from the second one on, so a first read of the default output can
         // succeed and a later one fails.
         PropertyFault(
             w, {{"object", "system"}, {"selector", "dOut"}, {"call", "data"}, {"fromCall", 2}});
       },
       "output-selection"},
      {{"--source-pid", source},
       [](Json& w) {
         PropertyFault(w, {{"object", "system"}, {"selector", "dOut"}});
       },
       "output-selection"},
      {{"--source-pid", source},
       [](Json& w) {
         // Property selectors are four characters long, so the trailing space is part of the name.
         PropertyFault(w, {{"object", "speakers"}, {"selector", "uid "}});
       },
       "output-uid"},
      {{"--source-pid", source},
       [](Json& w) {
         // Here the lookup of the process's audio object fails. In the next case the lookup works,
         // but the world lists no audio for the parent process, which has a stage of its own.
         PropertyFault(w, {{"object", "system"}, {"selector", "id2p"}});
       },
       "source-selection"},
      {{"--observe-pid", std::to_string(getppid())}, none, "source-unavailable"},
      {{"--source-app-pid", helper}, none, "invalid-application"},
      {{"--source-app-pid", std::to_string(getpid())},  // the host application itself
       [](Json& w) { w["applications"].push_back(RegularApplication(getpid(), "Host")); },
       "invalid-application"},
      {{"--source-pid", source}, [](Json& w) { Fault(w, "tapCreate"); }, "tap-create"},
      {{"--source-pid", source}, [](Json& w) { Fault(w, "tapFormat"); }, "capture-format"},
      {{"--source-pid", source},
       [](Json& w) {
         w["devices"][0]["tapFormat"] = {{"channels", 2}, {"sample", "int16"}};
       },
       "unsupported-format"},
      {{"--source-pid", source},
       [](Json& w) {
         // The samples are of the usual kind here; the four channels alone make the format
         // unsupported.
         w["devices"][0]["tapFormat"] = {{"channels", 4}};
       },
       "unsupported-format"},
      {{"--source-pid", source},
       [](Json& w) {
         // Takes both changes: a rate that calls for conversion, and a converter that cannot be
         // created.
         w["devices"][0]["tapFormat"] = {{"rate", 44100}};
         Fault(w, "converterNew");
       },
       "rate-converter"},
      {{"--source-pid", source}, [](Json& w) { Fault(w, "aggregateCreate"); }, "aggregate-create"},
      {{"--capture-app-pid", app}, [](Json& w) { Fault(w, "ioProcCreate"); }, "tap-io-create"},
      {{"--source-pid", source}, [](Json& w) { Fault(w, "ioProcStart"); }, "tap-start"},
      {{"--raw-microphone"},
       [](Json& w) {
         PropertyFault(w, {{"object", "system"}, {"selector", "dIn "}});
       },
       "microphone-selection"},
      {{"--raw-microphone"},
       [](Json& w) {
         // The transport cannot be read at all, which is kept apart from the next case, where it
         // is read and turns out not to be physical.
         PropertyFault(w, {{"object", "mic"}, {"selector", "tran"}});
       },
       "microphone-transport"},
      {{"--raw-microphone"},
       [](Json& w) { w["devices"][1]["transport"] = "virtual"; },
       "physical-microphone-required"},
      {{"--raw-microphone"},
       [](Json& w) {
         PropertyFault(w, {{"object", "mic"}, {"selector", "sfmt"}});
       },
       "capture-format"},
      {{"--raw-microphone"},
       [](Json& w) { w["devices"][1]["input"]["sample"] = "int32"; },
       "unsupported-format"},
      {{"--raw-microphone"},
       [](Json& w) {
         w["devices"][1]["input"]["rate"] = 44100;
         Fault(w, "converterNew");
       },
       "rate-converter"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that faults do not pile up from one to the next.
    Json world = World();
    c.change(world);
    WorldFile file(world);
    Probe probe(file, c.args);
    EXPECT_EQ(probe.Finish(), 1) << c.stage;
    // The whole list is compared, so a media-ready before the failure would show. "closed" must be
    // true: whatever was created before the failing step has been taken down without an error.
    EXPECT_EQ(probe.Events(),
              (std::vector<Json>{{{"event", "media-failed"}, {"stage", c.stage}},
                                 {{"event", "media-closed"}, {"closed", true}, {"samples", 0}}}))
        << c.args[0] << " " << c.stage;
    // Output belongs to a running stream, so a failed setup must not leave a single byte for the
    // reader.
    EXPECT_EQ(probe.OutputBytes(), 0u);
  }
}

TEST_F(SetupTest, ProblemsOfTheIOPathEndARunningStream) {
  struct Case {
    std::function<void(Json&)> change;
    const char* stage;
  };
  std::vector<Case> cases = {
      {[](Json& w) { Fault(w, "ioMissingInput"); }, "missing-input"},
      {[](Json& w) {
         // Replaces the whole input description, so the stream is stereo in two buffers of
         // different length. Setup has no reason to refuse it; only the callbacks show the
         // mismatch.
         w["devices"][1]["input"] = {{"channels", 2}, {"layout", "separate-uneven"}};
       },
       "buffer-format"},
      {[](Json& w) {
         // Given as text because JSON has no number for NaN or infinity.
         w["devices"][1]["signal"] = {{"type", "constant"}, {"value", "nan"}};
       },
       "invalid-sample"},
      {[](Json& w) {
         w["devices"][1]["signal"] = {{"type", "constant"}, {"value", "-inf"}};
       },
       "invalid-sample"},
      {[](Json& w) {
         w["devices"][1]["input"]["rate"] = 44100;
         // Unlike converterNew this strikes when the converter is used, so the stream starts and
         // fails only once samples have to be converted.
         Fault(w, "converterFill");
       },
       "resampler"},
  };
  for (const Case& c : cases) {
    Json world = World();
    c.change(world);
    WorldFile file(world);
    Probe probe(file, {"--raw-microphone"});
    // Wait, not Finish: the stream has to end by itself because of the problem.
    EXPECT_EQ(probe.Wait(), 1) << c.stage;
    std::vector<Json> events = probe.Events();
    ASSERT_EQ(events.size(), 3u) << c.stage << probe.Errors();
    // Shows that setup was complete and the failure came from the running stream.
    EXPECT_EQ(events[0]["event"], "media-ready");
    EXPECT_EQ(events[1], (Json{{"event", "media-failed"}, {"stage", c.stage}}));
    EXPECT_EQ(events[2]["event"], "media-closed");
    EXPECT_EQ(events[2]["closed"], true);
    // Even a stream that breaks off must end on a whole 16-bit sample.
    EXPECT_EQ(probe.OutputBytes() % 2, 0u);
  }
}

TEST_F(SetupTest, AFailingTeardownCallMakesClosedFalseAndTheExitStatusOne) {
  // One call fails at a time, so each is shown to count towards "closed" by itself.
  for (const char* name : {"ioProcStop", "ioProcDestroy", "aggregateDestroy", "tapDestroy"}) {
    Json world = World();
    Fault(world, name);
    WorldFile file(world);
    Probe probe(file, {"--source-pid", Pid(source_)});
    // The stream has to be running first, so that all four calls have something to undo.
    ASSERT_TRUE(probe.WaitForOutput(4800)) << name;
    EXPECT_EQ(probe.Finish(), 1) << name;
    std::vector<Json> events = probe.Events();
    // No media-failed event is expected, as the stream itself went well; the false "closed" and
    // the exit status alone report the problem.
    ASSERT_EQ(events.size(), 2u) << name;
    EXPECT_EQ(events[1]["event"], "media-closed");
    EXPECT_EQ(events[1]["closed"], false) << name;
    // The count must still be right after a failed teardown: two bytes for each sample, so 9600
    // bytes would be reported as 4800.
    EXPECT_EQ(events[1]["samples"], probe.OutputBytes() / 2);
  }
}

}  // namespace
}  // namespace kestrune::probe::test
