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

size_t LongestZeroRun(const std::vector<int16_t>& samples) {
  size_t longest = 0, run = 0;
  for (int16_t v : samples) {
    run = v == 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

TEST_F(StreamTest, SilenceIsInsertedInApplicationAndDefaultOutputModesOnly) {
  // The tapped device delivers nothing: a real gap from the start.
  Json world = World();
  world["faults"]["ioStall"] = true;
  WorldFile file(world);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--source-app-pid", Pid(app_)},
        std::vector<std::string>{"--route-default-output", Pid(other_)}}) {
    Result r = RunStream(file, args, 9600);  // 100 ms of inserted silence
    ASSERT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.bytes % 960, 0u) << args[0];  // 10 ms blocks
    EXPECT_EQ(LongestZeroRun(r.samples), r.samples.size()) << args[0];
  }
  Probe process(file, {"--source-pid", Pid(source_)});
  EXPECT_FALSE(process.WaitForOutput(2, 300ms));
  EXPECT_EQ(process.Finish(), 0);
}

TEST_F(StreamTest, LongDeviceCyclesAreContinuousAudioWithoutInsertedSilence) {
  // 42.7 ms, 85 ms and 171 ms between slots of continuous audio, at real time.
  for (int cycle : {2048, 4096, 8192}) {
    WorldFile file(World(OutputDevice("speakers", 2, 48000, cycle)));
    Result r = RunStream(file, {"--source-app-pid", Pid(app_)}, 96000);  // 1 s
    ASSERT_EQ(r.status, 0) << cycle;
    EXPECT_LT(LongestZeroRun(r.samples), 48u) << cycle;  // only a sine's own zero crossings
    EXPECT_EQ(r.bytes % (2 * static_cast<size_t>(cycle)), 0u) << cycle;  // whole slots only
    EXPECT_NEAR(ToneLevel(r.samples, 48000, 2500), 0.3, 0.03) << cycle;
  }
}

TEST_F(StreamTest, ShortDeviceCyclesStreamWithoutOverrun) {
  struct Case {
    std::vector<std::string> args;
    int cycle;
  };
  const std::string source = Pid(source_);
  for (const Case& c : std::vector<Case>{{{"--source-pid", source}, 8},
                                         {{"--source-pid", source}, 32},
                                         {{"--source-app-pid", Pid(app_)}, 64},
                                         {{"--source-pid", source}, 96},
                                         {{"--raw-microphone"}, 32}}) {
    Json world = World(OutputDevice("speakers", 2, 48000, c.cycle));
    world["devices"][1]["bufferFrames"] = c.cycle;
    WorldFile file(world);
    Result r = RunStream(file, c.args, 96000);  // 1 s
    EXPECT_EQ(r.status, 0) << c.cycle << " " << c.args[0];
    ASSERT_GE(r.events.size(), 2u) << c.cycle << " " << c.args[0];
    for (const Json& event : r.events) EXPECT_NE(event["event"], "media-failed") << event;
    EXPECT_EQ(r.events.back()["closed"], true);
    const double frequency = c.args[0] == "--raw-microphone" ? 440
                             : c.args[0] == "--source-pid"   ? 1000
                                                             : 2500;
    const double level = c.args[0] == "--raw-microphone" ? 0.5
                         : c.args[0] == "--source-pid"   ? 0.5
                                                         : 0.3;
    EXPECT_NEAR(Level(r, 48000, frequency), level, 0.03) << c.cycle << " " << c.args[0];
  }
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

TEST_F(StreamTest, AStopWhileWaitingOnAStalledReaderEndsTheStreamNormally) {
  // Blocks of 960 bytes go into a pipe whole or not at all; blocks of 9600 bytes are begun and
  // wait for room in the middle.
  for (int cycle : {480, 4800}) {
    WorldFile file(World(OutputDevice("speakers", 2, 48000, cycle)));
    Probe::Options options;
    options.read_output = false;
    Probe probe(file, {"--source-pid", Pid(source_)}, options);
    // A full pipe (its 16 pages hold four 960-byte blocks each, or 64 KiB of a block written in
    // parts): the probe's next block waits up to 100 ms for room.
    for (int i = 0; i < 3000 && probe.StalledOutputBytes() < 61440; ++i)
      std::this_thread::sleep_for(1ms);
    ASSERT_GE(probe.StalledOutputBytes(), 61440u) << cycle;
    std::this_thread::sleep_for(30ms);  // the next slot came, found no room and waits
    probe.Signal(SIGTERM);
    EXPECT_EQ(probe.Wait(), 0) << cycle;
    std::vector<Json> events = probe.Events();
    ASSERT_EQ(events.size(), 2u) << cycle << probe.Errors();
    EXPECT_EQ(events[1]["event"], "media-closed");
    EXPECT_EQ(events[1]["closed"], true);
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
