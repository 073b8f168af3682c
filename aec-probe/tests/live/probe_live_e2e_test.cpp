// The probe on a live world: a private sound server of the test's own, real playing processes
// (pacat children; a shell with two of them is an application's process tree), and the probe
// started through pipes, as the host application starts it. The server's "mic" hears its
// "speakers", so what a muting tap holds back from the speakers is measured there.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "private_pulse_server.h"
#include "probe_harness.h"

namespace kestrune::probe::test {
namespace {

using kestrune::testing::PrivatePulseServer;
using Player = kestrune::testing::ChildProcess;

constexpr double kLevel = 0.25;  // every tone's amplitude

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
  for (auto until = std::chrono::steady_clock::now() + limit; !pred();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class LiveProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    server_ = new PrivatePulseServer();
    char pattern[] = "/tmp/kestrune-probe-live-XXXXXX";
    dir_ = new std::string(mkdtemp(pattern));
    world_ = new WorldFile(Json{{"soundServer", {{"pulse", server_->server()}}}});
  }
  static void TearDownTestSuite() {
    delete world_;
    delete server_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "sound server log:\n%s\n", server_->log().c_str());
  }

  // The pacat command playing a 30 s tone (stereo 16-bit at 48 kHz) on the speakers.
  static std::string PlayCommand(double frequency, const std::string& server = "") {
    const std::string path = *dir_ + "/" + std::to_string(static_cast<int>(frequency)) + ".raw";
    if (!std::filesystem::exists(path)) {
      std::vector<int16_t> samples(48000 * 30 * 2);
      for (size_t f = 0; f < samples.size() / 2; ++f)
        samples[2 * f] = samples[2 * f + 1] = static_cast<int16_t>(std::lround(
            32767 * kLevel * std::sin(2 * std::numbers::pi * frequency * double(f) / 48000)));
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(samples.data()),
                 static_cast<std::streamsize>(samples.size() * 2));
    }
    // Through the socket, not shared memory: the daemon (PulseAudio 16) sometimes aborted in a
    // null sink's thread on a player's shared-memory blocks ("memblock.c: Assertion
    // 'pa_hashmap_remove(import->blocks, ...)' failed") as players ended whose streams a muting
    // probe had moved and given back; players without shared memory never made it.
    const std::string config = *dir_ + "/client.conf";
    if (!std::filesystem::exists(config)) std::ofstream(config) << "enable-shm = no\n";
    return "PULSE_CLIENTCONFIG=" + config +
           " pacat --server=" + (server.empty() ? server_->server() : server) +
           " --device=speakers --format=s16le --rate=48000 --channels=2 " + path;
  }
  static std::unique_ptr<Player> Play(double frequency, const std::string& server = "") {
    return std::make_unique<Player>(
        std::vector<std::string>{"sh", "-c", "exec env " + PlayCommand(frequency, server)});
  }
  // A process tree: a shell (not a client of the server) whose two children play.
  static std::unique_ptr<Player> PlayTree(double first, double second) {
    return std::make_unique<Player>(std::vector<std::string>{
        "sh", "-c", "env " + PlayCommand(first) + " & env " + PlayCommand(second) + " & wait"});
  }
  // Waits until the server has this many playback streams.
  static bool Streams(size_t count) {
    return WaitUntil([&] {
      const std::string list = kestrune::testing::runCommand(
          {"pactl", "--server=" + server_->server(), "list", "short", "sink-inputs"});
      return static_cast<size_t>(std::count(list.begin(), list.end(), '\n')) == count;
    });
  }

  // Runs the probe until it has streamed `seconds` of its PCM past its first sound, and returns
  // that last stretch; ends it by closing its standard input (exit status 0 expected).
  static std::vector<int16_t> Capture(const std::vector<std::string>& args, double rate,
                                      double seconds = 1.0) {
    Probe probe(*world_, args);
    EXPECT_TRUE(probe.WaitForEvent("media-ready", 10s)) << probe.Errors();
    const size_t bytes = static_cast<size_t>(rate * seconds) * 2;
    // The first sound comes within tens of milliseconds; a loaded machine may take longer.
    EXPECT_TRUE(WaitUntil([&] {
      const std::vector<int16_t> samples = probe.Samples();
      return samples.size() > bytes / 2 &&
             std::any_of(samples.end() - static_cast<std::ptrdiff_t>(rate / 10), samples.end(),
                         [](int16_t s) { return s != 0; });
    })) << probe.Errors();
    const size_t from = probe.OutputBytes();
    EXPECT_TRUE(probe.WaitForOutput(from + bytes, 10s));
    EXPECT_EQ(probe.Finish(), 0) << probe.Errors();
    const std::vector<Json> events = probe.Events();
    EXPECT_FALSE(events.empty());
    if (!events.empty()) {
      EXPECT_EQ(events.front().value("event", ""), "media-ready");
      EXPECT_EQ(events.front().value("rate", 0), static_cast<int>(rate));
      EXPECT_EQ(events.back().value("event", ""), "media-closed");
      EXPECT_EQ(events.back().value("closed", false), true);
    }
    std::vector<int16_t> samples = probe.Samples();
    const size_t begin = std::min(samples.size(), from / 2);
    return {
        samples.begin() + static_cast<std::ptrdiff_t>(begin),
        samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), begin + bytes / 2))};
  }

  static PrivatePulseServer* server_;
  static WorldFile* world_;
  static std::string* dir_;
};

PrivatePulseServer* LiveProbe::server_ = nullptr;
WorldFile* LiveProbe::world_ = nullptr;
std::string* LiveProbe::dir_ = nullptr;

// One playing process, captured by its process id and by its application (itself: a client of
// the server is a regular application), at its level and without the other one.
TEST_F(LiveProbe, CapturesAPlayingProcessByProcessIdAndByApplication) {
  auto a = Play(400);
  auto b = Play(1000);
  ASSERT_TRUE(Streams(2));
  struct Case {
    const char* option;
    double rate;
  };
  for (const Case& c : {Case{"--observe-pid", 48000}, Case{"--capture-app-pid", 16000},
                        Case{"--source-app-pid", 48000}}) {
    SCOPED_TRACE(c.option);
    const std::vector<int16_t> heard = Capture({c.option, std::to_string(a->pid())}, c.rate);
    EXPECT_NEAR(SoundingToneLevel(heard, c.rate, 400, 0, heard.size()), kLevel, 0.03);
    EXPECT_LT(SoundingToneLevel(heard, c.rate, 1000, 0, heard.size()), 0.01);
  }
}

// What is playing reaches the stream from the first moment: the players ask for no latency, so
// the speakers' null sink renders two seconds a block, and the probe's streams on it hear nothing
// until that block has played unless the sink starts again from now. The audio missing from the
// start (the time from "media-ready" to the first output, plus the silence before the tone) stays
// under 100 ms, by process and for the default output less a process. PipeWire's session manager
// links each new stream (and a moved one anew) before audio flows: 60 to 110 ms there.
TEST_F(LiveProbe, StreamsWhatIsPlayingFromTheFirstMoment) {
  const auto bound = server_->kind() == kestrune::pulse::ServerKind::kPipeWire ? 150ms : 100ms;
  auto a = Play(400);
  auto b = Play(1000);
  ASSERT_TRUE(Streams(2));
  for (const std::string option : {"--observe-pid", "--route-default-output"}) {
    SCOPED_TRACE(option);
    const pid_t pid = option == "--observe-pid" ? a->pid() : b->pid();
    Probe probe(*world_, {option, std::to_string(pid)});
    ASSERT_TRUE(probe.WaitForEvent("media-ready", 10s)) << probe.Errors();
    const auto ready = std::chrono::steady_clock::now();
    ASSERT_TRUE(probe.WaitForOutput(2, 10s)) << probe.Errors();
    const auto first_output = std::chrono::steady_clock::now();
    const auto sounding = [](int16_t s) { return std::abs(s) > 1000; };
    ASSERT_TRUE(WaitUntil([&] {
      const std::vector<int16_t> samples = probe.Samples();
      return std::any_of(samples.begin(), samples.end(), sounding);
    })) << probe.Errors();
    const std::vector<int16_t> samples = probe.Samples();
    const auto silent = std::find_if(samples.begin(), samples.end(), sounding) - samples.begin();
    EXPECT_EQ(probe.Finish(), 0) << probe.Errors();
    const auto missing =
        std::chrono::duration_cast<std::chrono::milliseconds>(first_output - ready) +
        std::chrono::milliseconds(silent * 1000 / 48000);
    EXPECT_LT(missing, bound);
  }
}

// The speakers (a float mix on the server's 16-bit null sink) serve for the default-output modes,
// and the microphone, which hears them, for the raw one.
TEST_F(LiveProbe, TheLiveDevicesServeTheDefaultOutputAndRawMicrophoneModes) {
  Probe capabilities(*world_, {"--capabilities"});
  ASSERT_EQ(capabilities.Wait(), 0);
  const Json answer = Json::parse(capabilities.Output(), nullptr, false);
  ASSERT_FALSE(answer.is_discarded()) << capabilities.Output();
  EXPECT_EQ(answer.value("defaultOutput", false), true) << answer.dump();

  auto a = Play(400);
  ASSERT_TRUE(Streams(1));
  const std::vector<int16_t> heard = Capture({"--raw-microphone"}, 48000);
  EXPECT_NEAR(ToneLevel(heard, 48000, 400), kLevel, 0.03);
}

// A muting option: the probe hears the process while the speakers (heard by "mic") do not, and
// the speakers play it again once the probe has ended.
TEST_F(LiveProbe, TheMutingOptionTakesTheProcessOffTheSpeakersWhileItRuns) {
  auto a = Play(400);
  ASSERT_TRUE(Streams(1));
  const std::string recording = *dir_ + "/mic.raw";
  Player mic({"parec", "--server=" + server_->server(), "--device=mic", "--format=s16le",
              "--rate=48000", "--channels=1", "--latency-msec=20", "--raw"},
             "", recording);
  const auto mic_samples = [&] {
    std::ifstream in(recording, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples(bytes.size() / 2);
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
  };
  // The level of the latest quarter second the microphone heard.
  const auto mic_level = [&] {
    const std::vector<int16_t> samples = mic_samples();
    if (samples.size() < 12000) return -1.0;
    return ToneLevel(samples, 48000, 400, samples.size() - 12000, 12000);
  };
  ASSERT_TRUE(WaitUntil([&] { return mic_level() > 0.8 * kLevel; }));

  Probe probe(*world_, {"--source-pid", std::to_string(a->pid())});
  ASSERT_TRUE(probe.WaitForEvent("media-ready", 10s)) << probe.Errors();
  EXPECT_TRUE(WaitUntil([&] { return mic_level() >= 0 && mic_level() < 0.005; }));
  const size_t from = probe.OutputBytes();
  ASSERT_TRUE(probe.WaitForOutput(from + 96000, 10s)) << probe.Errors();
  const std::vector<int16_t> heard = probe.Samples();
  EXPECT_NEAR(SoundingToneLevel(heard, 48000, 400, from / 2, 48000), kLevel, 0.03);
  EXPECT_LT(mic_level(), 0.005);
  EXPECT_EQ(probe.Finish(), 0) << probe.Errors();
  EXPECT_TRUE(WaitUntil([&] { return mic_level() > 0.8 * kLevel; }));
}

// The default output minus an application's process tree: everything else, and nothing of the
// tree, unmuted at 16 kHz and muted at 48 kHz.
TEST_F(LiveProbe, TheDefaultOutputMinusAnApplicationHoldsEverythingElse) {
  auto tree = PlayTree(400, 600);
  auto other = Play(1000);
  ASSERT_TRUE(Streams(3));
  struct Case {
    const char* option;
    double rate;
  };
  for (const Case& c :
       {Case{"--capture-default-output", 16000}, Case{"--route-default-output", 48000}}) {
    SCOPED_TRACE(c.option);
    const std::vector<int16_t> heard = Capture({c.option, std::to_string(tree->pid())}, c.rate);
    EXPECT_NEAR(SoundingToneLevel(heard, c.rate, 1000, 0, heard.size()), kLevel, 0.03);
    EXPECT_LT(SoundingToneLevel(heard, c.rate, 400, 0, heard.size()), 0.01);
    EXPECT_LT(SoundingToneLevel(heard, c.rate, 600, 0, heard.size()), 0.01);
  }
}

// A process that starts playing in the excluded tree after the probe started is left out too.
TEST_F(LiveProbe, TheExclusionFollowsANewChildOfTheExcludedProcess) {
  auto other = Play(1000);
  auto tree = std::make_unique<Player>(std::vector<std::string>{
      "sh", "-c", "env " + PlayCommand(400) + " & sleep 2; env " + PlayCommand(600) + " & wait"});
  ASSERT_TRUE(Streams(2));
  Probe probe(*world_, {"--capture-default-output", std::to_string(tree->pid())});
  ASSERT_TRUE(probe.WaitForEvent("media-ready", 10s)) << probe.Errors();
  ASSERT_TRUE(Streams(3));  // the late child plays
  std::this_thread::sleep_for(200ms);
  const size_t from = probe.OutputBytes();
  ASSERT_TRUE(probe.WaitForOutput(from + 32000, 10s)) << probe.Errors();
  const std::vector<int16_t> heard = probe.Samples();
  EXPECT_NEAR(SoundingToneLevel(heard, 16000, 1000, from / 2, 16000), kLevel, 0.03);
  EXPECT_LT(SoundingToneLevel(heard, 16000, 600, from / 2, 16000), 0.01);
  EXPECT_LT(SoundingToneLevel(heard, 16000, 400, from / 2, 16000), 0.01);
  EXPECT_EQ(probe.Finish(), 0) << probe.Errors();
}

// A tapped process that ends ends the stream normally, in a muting mode too.
TEST_F(LiveProbe, AnEndingTappedProcessEndsTheStreamNormally) {
  for (const char* option : {"--observe-pid", "--source-pid"}) {
    SCOPED_TRACE(option);
    auto player = Play(400);
    ASSERT_TRUE(Streams(1));
    Probe probe(*world_, {option, std::to_string(player->pid())});
    ASSERT_TRUE(probe.WaitForEvent("media-ready", 10s)) << probe.Errors();
    player.reset();  // killed and reaped
    EXPECT_EQ(probe.Wait(5s), 0) << probe.Errors();
    const std::vector<Json> events = probe.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().value("event", ""), "media-closed");
    ASSERT_TRUE(Streams(0));
  }
}

// The server killed under a running stream: the probe ends with a failure, nothing hangs.
TEST_F(LiveProbe, AServerKilledUnderAStreamEndsItWithAFailure) {
  PrivatePulseServer doomed;
  WorldFile world(Json{{"soundServer", {{"pulse", doomed.server()}}}});
  auto player = Play(400, doomed.server());
  Player excluded({"sleep", "30"});
  Probe probe(world, {"--capture-default-output", std::to_string(excluded.pid())});
  ASSERT_TRUE(probe.WaitForEvent("media-ready", 10s)) << probe.Errors();
  doomed.kill();
  EXPECT_EQ(probe.Wait(10s), 1) << probe.Errors();
  // Standard error also holds the platform's line about the server; the events are the JSON ones.
  std::vector<Json> events;
  std::istringstream lines(probe.Errors());
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line.front() == '{') events.push_back(Json::parse(line, nullptr, false));
  ASSERT_EQ(events.size(), 3u) << probe.Errors();
  EXPECT_EQ(events[1].value("event", ""), "media-failed");
  EXPECT_FALSE(events[1].value("stage", "").empty());
  EXPECT_EQ(events[2].value("event", ""), "media-closed");
}

}  // namespace
}  // namespace kestrune::probe::test
