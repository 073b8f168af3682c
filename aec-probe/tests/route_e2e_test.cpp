// The route watcher seen from outside: a changed default output, a changed set of an
// application's audio processes, and the excluded list of a default-output tap updated in place.
#include "probe_harness.h"

namespace kestrune::probe::test {
namespace {

// Runs the probe against a world file, changes that world while the stream runs, and checks how
// the stream reacts. A new default output, or a change in a captured application's audio
// processes, ends it with a stage word; a new process of an excluded application does not, since
// the running tap is updated. World builds both the starting state and the changed one, and
// Rewrite swaps them. Each test waits for output or for media-ready before the change, so that it
// meets a running stream and not the setup.
class RouteTest : public ::testing::Test {
 protected:
  // `with_second_helper`: the application's second helper process plays too.
  Json World(bool with_second_helper, const std::string& output = "a") const {
    // Each process has a tone of its own, so the recorded output tells who was heard: 1000 Hz for
    // the other process, 2500 and 3500 Hz for the two helpers.
    Json processes = {Process(other_.pid(), Sine(1000, 0.4)),
                      Process(app_.helper(0), Sine(2500, 0.3))};
    if (with_second_helper) processes.push_back(Process(app_.helper(1), Sine(3500, 0.3)));
    return {{"devices", {OutputDevice("a"), OutputDevice("b")}},
            {"defaultOutput", output},
            {"processes", processes},
            {"applications", {RegularApplication(app_.pid(), "Player")}}};
  }
  std::string Pid(const ChildProcess& child) const { return std::to_string(child.pid()); }

  ChildProcess other_;
  ChildProcess app_{2};
};

TEST_F(RouteTest, ANewDefaultOutputEndsEveryTapMode) {
  for (const char* option : {"--observe-pid", "--route-default-output"}) {
    WorldFile file(World(false));
    const std::string pid = std::string(option) == "--observe-pid" ? Pid(other_) : Pid(app_);
    Probe probe(file, {option, pid});
    ASSERT_TRUE(probe.WaitForOutput(9600)) << probe.Errors();
    file.Rewrite(World(false, "b"));
    EXPECT_EQ(probe.Wait(3s), 1) << option;
    // The first and last events are compared with themselves, as their fields vary. This still
    // fixes the count at three and the middle event exactly.
    EXPECT_EQ(probe.Events(),
              (std::vector<Json>{probe.Events().at(0),
                                 {{"event", "media-failed"}, {"stage", "output-route-changed"}},
                                 probe.Events().at(2)}));
    EXPECT_EQ(probe.Events().at(2)["closed"], true);
  }
}

TEST_F(RouteTest, AnApplicationGainingOrLosingAnAudioProcessEndsItsStream) {
  {
    WorldFile file(World(false));
    Probe probe(file, {"--source-app-pid", Pid(app_)});
    ASSERT_TRUE(probe.WaitForOutput(9600)) << probe.Errors();
    file.Rewrite(World(true));  // its second helper opens audio
    EXPECT_EQ(probe.Wait(3s), 1);
    EXPECT_EQ(probe.Events().at(1)["stage"], "application-audio-changed");
  }
  {
    WorldFile file(World(true));
    Probe probe(file, {"--capture-app-pid", Pid(app_)});
    ASSERT_TRUE(probe.WaitForOutput(3200)) << probe.Errors();
    // The world file stays as it is; the end of the real process is the change.
    app_.EndHelper(1);  // its audio process object disappears
    EXPECT_EQ(probe.Wait(3s), 1);
    EXPECT_EQ(probe.Events().at(1)["stage"], "application-audio-changed");
  }
}

TEST_F(RouteTest, ANewProcessOfTheExcludedApplicationIsLeftOutOfTheRunningTap) {
  WorldFile file(World(false));
  Probe probe(file, {"--route-default-output", Pid(app_)});
  ASSERT_TRUE(probe.WaitForOutput(9600)) << probe.Errors();
  file.Rewrite(World(true));
  // The update takes a world check (20 ms) and a watcher pass (50 ms); look well after it.
  const size_t changed = probe.OutputBytes();
  ASSERT_TRUE(probe.WaitForOutput(changed + 48000 * 2));
  EXPECT_EQ(probe.Finish(), 0);
  EXPECT_EQ(probe.EventNames(), (std::vector<std::string>{"media-ready", "media-closed"}));
  std::vector<int16_t> samples = probe.Samples();
  // Bytes become 16-bit samples by halving, and 24000 more skip half a second at 48 kHz. The wait
  // above brought at least 48000 samples after the change, so the subtraction cannot go below zero
  // and leaves half a second or more to measure.
  const size_t from = changed / 2 + 24000, count = samples.size() - from;
  EXPECT_NEAR(SoundingToneLevel(samples, 48000, 1000, from, count), 0.4, 0.03);
  EXPECT_LT(SoundingToneLevel(samples, 48000, 3500, from, count), 0.01);
  // The first helper was left out from the start; the update must not let it back in.
  EXPECT_LT(SoundingToneLevel(samples, 48000, 2500, from, count), 0.01);
}

TEST_F(RouteTest, AFailingUpdateOfTheTapIsAFailedRouteCheck) {
  Json world = World(false);
  world["faults"]["tapDescriptionUpdate"] = "nope";
  WorldFile file(world);
  Probe probe(file, {"--capture-default-output", Pid(app_)});
  ASSERT_TRUE(probe.WaitForEvent("media-ready")) << probe.Errors();
  Json changed = World(true);
  // The rewritten file replaces the whole world, so the fault has to be set again or the update
  // would go through.
  changed["faults"]["tapDescriptionUpdate"] = "nope";
  file.Rewrite(changed);
  EXPECT_EQ(probe.Wait(3s), 1);
  EXPECT_EQ(probe.Events().at(1),
            (Json{{"event", "media-failed"}, {"stage", "route-check-failed"}}));
}

}  // namespace
}  // namespace kestrune::probe::test
