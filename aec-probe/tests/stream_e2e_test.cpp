// What each stream mode writes: rate, format and content, silence insertion, the converter, and
// the normal and failed ends of a stream.
#include <algorithm>

#include "probe_harness.h"

namespace kestrune::probe::test {
namespace {

// A source process, another process, and an application whose helper process plays.
class StreamTest : public ::testing::Test {
 protected:
  Json World(const Json& speakers = OutputDevice("speakers")) const {
    return {
        {"devices",
         {speakers, {{"uid", "mic"}, {"input", {{"channels", 2}}}, {"signal", Sine(440, 0.5)}}}},
        {"defaultOutput", "speakers"},
        {"processes",
         {Process(source_.pid(), Sine(1000, 0.5)), Process(other_.pid(), Sine(1500, 0.25)),
          Process(app_.helper(0), Sine(2500, 0.3))}},
        {"applications", {RegularApplication(app_.pid(), "Player")}}};
  }
  std::string Pid(const ChildProcess& child) const { return std::to_string(child.pid()); }

  ChildProcess source_;
  ChildProcess other_;
  ChildProcess app_{1};
};

// Runs a stream until `bytes` of output arrived, then closes standard input as the host does.
struct Result {
  int status;
  std::vector<Json> events;
  std::vector<int16_t> samples;
  size_t bytes;
};
Result RunStream(const WorldFile& world, std::vector<std::string> args, size_t bytes) {
  Probe probe(world, std::move(args));
  EXPECT_TRUE(probe.WaitForOutput(bytes)) << probe.Errors();
  Result result;
  result.status = probe.Finish();
  result.events = probe.Events();
  result.samples = probe.Samples();
  result.bytes = probe.OutputBytes();
  return result;
}

Json Ready(int rate, bool selected, bool default_output) {
  return {{"event", "media-ready"},
          {"rate", rate},
          {"channels", 1},
          {"selectedProcessOnly", selected},
          {"defaultOutput", default_output}};
}

// The steady part of a capture: the first 100 ms and the last block left out.
double Level(const Result& r, double rate, double frequency) {
  const size_t skip = static_cast<size_t>(rate / 10);
  if (r.samples.size() < 3 * skip) return -1.0;
  return SoundingToneLevel(r.samples, rate, frequency, skip, r.samples.size() - 2 * skip);
}

TEST_F(StreamTest, EachModeWritesItsRateWithTheTappedAudio) {
  WorldFile file(World());
  struct Case {
    std::vector<std::string> args;
    Json ready;
    double present, level;  // a tone that must be there at about that level
    double absent;          // a tone that must not be there
  };
  const std::string source = Pid(source_), app = Pid(app_);
  std::vector<Case> cases = {
      {{"--observe-pid", source}, Ready(48000, true, false), 1000, 0.5, 1500},
      {{"--source-pid", source}, Ready(48000, true, false), 1000, 0.5, 2500},
      {{"--source-app-pid", app}, Ready(48000, true, false), 2500, 0.3, 1000},
      {{"--capture-app-pid", app}, Ready(16000, true, false), 2500, 0.3, 1000},
      {{"--route-default-output", app}, Ready(48000, false, true), 1500, 0.25, 2500},
      {{"--capture-default-output", app}, Ready(16000, false, true), 1000, 0.5, 2500},
  };
  for (const Case& c : cases) {
    const int rate = c.ready["rate"];
    Result r = RunStream(file, c.args, static_cast<size_t>(rate));  // 0.5 s
    EXPECT_EQ(r.status, 0) << c.args[0];
    ASSERT_EQ(r.events.size(), 2u) << c.args[0];
    EXPECT_EQ(r.events[0], c.ready);
    EXPECT_EQ(r.events[1]["event"], "media-closed");
    EXPECT_EQ(r.events[1]["closed"], true);
    const uint64_t samples = r.events[1]["samples"];
    if (rate == 48000) {
      EXPECT_EQ(samples, r.bytes / 2) << c.args[0];
    } else {
      // 100 ms blocks of 16 kHz output from what was delivered at 48 kHz.
      EXPECT_EQ(r.bytes % 3200, 0u);
      EXPECT_EQ(r.bytes / 3200, samples / 4800) << c.args[0];
    }
    EXPECT_NEAR(Level(r, rate, c.present), c.level, 0.03) << c.args[0];
    EXPECT_LT(Level(r, rate, c.absent), 0.01) << c.args[0];
  }
}

TEST_F(StreamTest, FullScaleEndsOfAStereoTap) {
  for (double value : {1.0, -1.0}) {
    Json world = World();
    world["processes"][0]["plays"] = {{"type", "constant"}, {"value", value}};
    WorldFile file(world);
    Result r = RunStream(file, {"--source-pid", Pid(source_)}, 9600);
    ASSERT_EQ(r.status, 0);
    ASSERT_FALSE(r.samples.empty());
    const int16_t expected = value > 0 ? 32767 : -32768;
    EXPECT_TRUE(
        std::all_of(r.samples.begin(), r.samples.end(), [&](int16_t s) { return s == expected; }));
  }
}

TEST_F(StreamTest, A44100HzTapIsConvertedTo48000) {
  Json world = World(OutputDevice("speakers", 2, 44100, 441));
  WorldFile file(world);
  Result r = RunStream(file, {"--source-pid", Pid(source_)}, 96000);  // 1 s of output
  ASSERT_EQ(r.status, 0);
  // One window over the steady part: a process tap inserts no silence, and a 10 ms window could
  // not tell 1088 Hz from 1000 Hz.
  const size_t from = 4800, count = r.samples.size() - 2 * from;
  ASSERT_GT(r.samples.size(), 3 * from);
  EXPECT_NEAR(ToneLevel(r.samples, 48000, 1000, from, count), 0.5, 0.03);
  // The tone was not left at its 44.1 kHz pitch.
  EXPECT_LT(ToneLevel(r.samples, 48000, 1088.4, from, count), 0.01);
}

TEST_F(StreamTest, SilenceIsInsertedInApplicationAndDefaultOutputModesOnly) {
  // 100 ms IO cycles leave gaps longer than 40 ms between slots.
  WorldFile file(World(OutputDevice("speakers", 2, 48000, 4800)));
  auto longest_zero_run = [](const std::vector<int16_t>& s) {
    size_t longest = 0, run = 0;
    for (int16_t v : s) {
      run = v == 0 ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    return longest;
  };
  Result app = RunStream(file, {"--source-app-pid", Pid(app_)}, 96000);
  ASSERT_EQ(app.status, 0);
  EXPECT_GE(longest_zero_run(app.samples), 480u);
  Result process = RunStream(file, {"--source-pid", Pid(source_)}, 96000);
  ASSERT_EQ(process.status, 0);
  EXPECT_LT(longest_zero_run(process.samples), 48u);  // only a sine's own zero crossings
  EXPECT_EQ(process.bytes % 9600, 0u);                // whole 4800-frame slots, nothing else
}

TEST_F(StreamTest, RawMicrophoneReportsItsLayout) {
  Json world = World();
  WorldFile file(world);
  Probe probe(file, {"--raw-microphone"});
  ASSERT_TRUE(probe.WaitForEvent("media-layout"));
  EXPECT_EQ(probe.Finish(), 0);
  std::vector<Json> events = probe.Events();
  EXPECT_EQ(events.front(), Ready(48000, false, false));
  const Json& layout = events.at(1);
  EXPECT_EQ(layout["event"], "media-layout");
  EXPECT_EQ(layout["formatChannels"], 2);
  EXPECT_EQ(layout["buffers"], 1);
  ASSERT_EQ(layout["levelsDbfs"].size(), 2u);
  // A 0.5 sine has a mean square of 0.125: -9.03 dBFS.
  for (const Json& level : layout["levelsDbfs"]) EXPECT_NEAR(level.get<double>(), -9.03, 0.3);

  world["devices"][1]["signal"] = "silence";
  file.Rewrite(world);
  Probe silent(file, {"--raw-microphone"});
  ASSERT_TRUE(silent.WaitForEvent("media-layout"));
  EXPECT_EQ(silent.Finish(), 0);
  EXPECT_EQ(silent.Events().at(1)["levelsDbfs"], (Json{-120.0, -120.0}));
}

TEST_F(StreamTest, TheSourceProcessEndingOrASignalEndTheStreamNormally) {
  WorldFile file(World());
  {
    Probe probe(file, {"--observe-pid", Pid(source_)});
    ASSERT_TRUE(probe.WaitForOutput(9600));
    source_.End();
    EXPECT_EQ(probe.Wait(), 0);
    EXPECT_EQ(probe.Events().back()["event"], "media-closed");
  }
  for (int signal : {SIGTERM, SIGINT}) {
    // The watcher sleeps in 500 ms waits in this mode; the signal must not wait for it.
    Probe probe(file, {"--source-app-pid", Pid(app_)});
    ASSERT_TRUE(probe.WaitForOutput(9600));
    probe.Signal(signal);
    EXPECT_EQ(probe.Wait(), 0);
    std::vector<Json> events = probe.Events();
    EXPECT_EQ(events.back()["event"], "media-closed");
    EXPECT_EQ(events.back()["closed"], true);
  }
}

TEST_F(StreamTest, AReaderThatStallsOrClosesFailsTheStream) {
  WorldFile file(World());
  for (bool closes : {false, true}) {
    Probe::Options options;
    options.read_output = false;
    options.close_output = closes;
    Probe probe(file, {"--source-pid", Pid(source_)}, options);
    EXPECT_EQ(probe.Wait(), 1);
    EXPECT_EQ(probe.EventNames(),
              (std::vector<std::string>{"media-ready", "media-failed", "media-closed"}));
    EXPECT_EQ(probe.Events()[1]["stage"], "consumer-stalled");
  }
}

}  // namespace
}  // namespace kestrune::probe::test
