// kestrune-plugin-host --publish on a private sound server of the test's own: the bridge and the
// helpers run as separate processes, real recorders (parecord) and a real host (pacat) play and
// record, and the helpers' capability queries report the outside reader.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrune_plugin_host/client_audio.h"
#include "private_pulse_server.h"

namespace {

using namespace std::chrono_literals;
using kestrune::testing::ChildProcess;
using kestrune::testing::PrivatePulseServer;
using kestrune::testing::runCommand;

constexpr const char* kSource = "app.kestrune.virtual-mic";
constexpr const char* kSink = "app.kestrune.virtual-mic.output";

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; !pred();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string Slurp(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class LiveBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/kestrune-bridge-XXXXXX";
    dir_ = mkdtemp(pattern);
    server_ = std::make_unique<PrivatePulseServer>();
    world_ = dir_ + "/world.json";
    std::ofstream(world_) << R"({"soundServer": {"pulse": ")" << server_->server() << "\"}}";
  }
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "sound server log:\n%s\n", server_->log().c_str());
    bridges_.clear();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Starts a bridge whose standard output and error go to files named by `n`.
  ChildProcess& StartBridge(int n = 0) {
    const std::string out = Output(n), err = dir_ + "/bridge" + std::to_string(n) + ".err";
    bridges_.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
        "sh", "-c",
        "exec env KESTRUNE_PLATFORM_WORLD=" + world_ + " " + KESTRUNE_PLUGIN_HOST + " --publish " +
            KESTRUNE_DRIVER_BUNDLE + " >" + out + " 2>" + err}));
    return *bridges_.back();
  }
  std::string Output(int n) const { return dir_ + "/bridge" + std::to_string(n) + ".out"; }
  bool Published(int n = 0) const {
    return WaitUntil([&] { return Slurp(Output(n)).rfind("published", 0) == 0; }, 10s);
  }

  std::string Pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"pactl", "--server=" + server_->server()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv);
  }
  size_t BridgeModules() const {
    const std::string modules = Pactl({"list", "short", "modules"});
    size_t count = 0;
    for (size_t at = 0; (at = modules.find("kestrune.bridge.token=", at)) != std::string::npos;
         ++at)
      ++count;
    return count;
  }
  // The relayed outside-reader property as the bridge's client shows it ("" with no bridge).
  std::string Relayed() const {
    const std::string clients = Pactl({"list", "clients"});
    const std::string key = "kestrune.relay.ktin = \"";
    const size_t at = clients.find(key);
    return at == std::string::npos ? "" : clients.substr(at + key.size(), 1);
  }
  // What a helper's capability query reports as virtualMicExternalReader.
  bool HelperSeesReader(const char* helper) const {
    const std::string answer =
        runCommand({"env", "KESTRUNE_PLATFORM_WORLD=" + world_, helper, "--capabilities"});
    EXPECT_NE(answer.find("\"virtualMicExternalReader\""), std::string::npos) << answer;
    return answer.find("\"virtualMicExternalReader\":true") != std::string::npos;
  }
  void ExpectBothHelpers(bool reader) const {
    EXPECT_EQ(HelperSeesReader(KESTRUNE_VOICE_AUDIO), reader);
    EXPECT_EQ(HelperSeesReader(KESTRUNE_AEC_PROBE), reader);
  }
  std::unique_ptr<ChildProcess> Record(const std::string& file = "/dev/null",
                                       const std::string& application_id = "") const {
    std::vector<std::string> argv = {"parecord", "--server=" + server_->server(),
                                     std::string("--device=") + kSource, "--file-format=wav"};
    if (!application_id.empty()) argv.push_back("--property=application.id=" + application_id);
    argv.push_back(file);
    return std::make_unique<ChildProcess>(argv);
  }

  std::string dir_;
  std::string world_;
  std::unique_ptr<PrivatePulseServer> server_;
  std::vector<std::unique_ptr<ChildProcess>> bridges_;
};

TEST_F(LiveBridge, PublishesASinkAndASourceAndRemovesThemOnSigterm) {
  ChildProcess& bridge = StartBridge();
  ASSERT_TRUE(Published()) << Slurp(dir_ + "/bridge0.err");
  const std::string sinks = Pactl({"list", "sinks"});
  const std::string sources = Pactl({"list", "sources"});
  EXPECT_NE(sinks.find(std::string("Name: ") + kSink), std::string::npos);
  EXPECT_NE(sources.find(std::string("Name: ") + kSource + "\n"), std::string::npos);
  EXPECT_NE(sources.find("Description: Kestrune Microphone\n"), std::string::npos);
  EXPECT_EQ(Relayed(), "0");
  ExpectBothHelpers(false);

  kill(bridge.pid(), SIGTERM);
  EXPECT_EQ(bridge.wait(), 0);
  EXPECT_EQ(BridgeModules(), 0u);
  EXPECT_EQ(Pactl({"list", "short", "sources"}).find(kSource), std::string::npos);
}

// An untrusted recorder is an outside reader while it records; the host's own kind of client
// (a trusted bundle identifier) is not.
TEST_F(LiveBridge, TheOutsideReaderFollowsARealRecorder) {
  StartBridge();
  ASSERT_TRUE(Published());

  auto trusted = Record("/dev/null", "app.kestrune.test-recorder");
  std::this_thread::sleep_for(800ms);  // a relay would have flipped by now
  EXPECT_EQ(Relayed(), "0");

  auto outside = Record();
  EXPECT_TRUE(WaitUntil([&] { return Relayed() == "1"; }, 1s));
  ExpectBothHelpers(true);

  outside.reset();
  EXPECT_TRUE(WaitUntil([&] { return Relayed() == "0"; }, 1s));
  ExpectBothHelpers(false);
}

// A sine the host plays into the sink reaches a recorder of the source at its frequency and level.
TEST_F(LiveBridge, WhatTheHostPlaysIsWhatTheRecorderHears) {
  StartBridge();
  ASSERT_TRUE(Published());
  constexpr double kFrequency = 440, kAmplitude = 0.5;
  const std::string tone = dir_ + "/tone.raw";
  {
    std::vector<float> samples(48000 * 10 * 2);
    for (size_t f = 0; f < samples.size() / 2; ++f)
      samples[2 * f] = samples[2 * f + 1] = static_cast<float>(
          kAmplitude * std::sin(2 * std::numbers::pi * kFrequency * double(f) / 48000));
    std::ofstream(tone, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(float)));
  }
  ChildProcess host({"pacat", "--server=" + server_->server(), std::string("--device=") + kSink,
                     "--format=float32le", "--rate=48000", "--channels=2",
                     "--property=application.id=app.kestrune.host", tone});
  const std::string heard = dir_ + "/heard.wav";
  auto recorder = Record(heard);
  // Ample time for the first audio; then a second to measure.
  std::this_thread::sleep_for(4s);
  recorder.reset();

  double rate = 0;
  auto read = kestrune::platform::ReadStereoWav(heard, &rate);
  ASSERT_TRUE(std::holds_alternative<std::vector<float>>(read)) << std::get<std::string>(read);
  const std::vector<float>& stereo = std::get<std::vector<float>>(read);
  const size_t frames = stereo.size() / 2;
  const size_t second = static_cast<size_t>(rate);
  ASSERT_GT(frames, second * 3 / 2) << "the recorder heard too little";
  // The last second: its level and, from its zero crossings, its frequency.
  double energy = 0;
  size_t crossings = 0;
  for (size_t f = frames - second; f < frames; ++f) {
    energy += double(stereo[2 * f]) * stereo[2 * f];
    if (f > frames - second && (stereo[2 * f - 2] < 0) != (stereo[2 * f] < 0)) ++crossings;
  }
  const double rms = std::sqrt(energy / double(second));
  EXPECT_NEAR(20 * std::log10(rms / (kAmplitude / std::sqrt(2.0))), 0.0, 0.5);
  EXPECT_NEAR(crossings / 2.0, kFrequency, 3);
}

// A recorder started while the host plays hears the host from its first moment. The host asks for
// no latency (pacat's default), so the published sink's null sink renders two seconds a block, as
// the idle feed sink behind the source does; without the bridge's streams making both start again
// from now, the recorder heard nothing for up to two seconds. What it misses (the silence it
// records before the tone) stays under 100 ms beyond the bridge's own path: its two rings primed
// with four 10 ms cycles each, its 60 ms playback target, and a 20 ms fragment and device cycle,
// 180 ms in all. Its first byte comes well within a second, however loaded the machine: that wait
// is mostly the recorder's own start and connection, which a busy machine stretches, so it is
// held to the bound that tells a late start from a held-back block.
TEST_F(LiveBridge, ARecorderHearsTheHostFromItsFirstMoment) {
  constexpr auto kBridgePath = 180ms;
  StartBridge();
  ASSERT_TRUE(Published());
  const std::string tone = dir_ + "/tone.raw";
  {
    std::vector<float> samples(48000 * 30 * 2);
    for (size_t f = 0; f < samples.size() / 2; ++f)
      samples[2 * f] = samples[2 * f + 1] =
          static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * double(f) / 48000));
    std::ofstream(tone, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(float)));
  }
  ChildProcess host({"pacat", "--server=" + server_->server(), std::string("--device=") + kSink,
                     "--format=float32le", "--rate=48000", "--channels=2", tone});
  ASSERT_TRUE(WaitUntil([&] { return !Pactl({"list", "short", "sink-inputs"}).empty(); }, 10s));
  std::this_thread::sleep_for(200ms);  // its start has the sink render a block of two seconds

  const std::string heard = dir_ + "/heard.raw";
  const auto started = std::chrono::steady_clock::now();
  ChildProcess recorder(
      {"parec", "--server=" + server_->server(), std::string("--device=") + kSource,
       "--latency-msec=10", "--raw", "--format=float32le", "--rate=48000", "--channels=2"},
      "", heard);
  const auto size = [&] {
    std::error_code error;
    const auto bytes = std::filesystem::file_size(heard, error);
    return error ? 0 : bytes;
  };
  ASSERT_TRUE(WaitUntil([&] { return size() > 0; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  const auto silent_frames = [&]() -> std::optional<size_t> {
    const std::string bytes = Slurp(heard);
    for (size_t at = 0; at + sizeof(float) <= bytes.size(); at += sizeof(float)) {
      float sample = 0;
      std::memcpy(&sample, bytes.data() + at, sizeof sample);
      if (std::fabs(sample) > 0.05f) return at / sizeof(float) / 2;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(WaitUntil([&] { return silent_frames().has_value(); }, 10s));
  EXPECT_LT(std::chrono::milliseconds(*silent_frames() * 1000 / 48000), kBridgePath + 100ms);
}

// A recorder that connects and leaves many times a second, and a bridge killed while a client
// records: the state returns to false and the next bridge cleans up and publishes.
TEST_F(LiveBridge, RecordersComingAndGoingAndAKilledBridgeLeaveNoReader) {
  ChildProcess& bridge = StartBridge();
  ASSERT_TRUE(Published());
  for (int i = 0; i < 20; ++i) {
    auto brief = Record();
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_TRUE(WaitUntil([&] { return Relayed() == "0"; }, 1s));
  EXPECT_EQ(waitpid(bridge.pid(), nullptr, WNOHANG), 0) << "the bridge ended";

  auto outside = Record();
  ASSERT_TRUE(WaitUntil([&] { return Relayed() == "1"; }, 1s));
  kill(bridge.pid(), SIGKILL);
  bridge.wait();
  ExpectBothHelpers(false);  // its device is gone with it, though its modules stay

  StartBridge(1);
  ASSERT_TRUE(Published(1)) << Slurp(dir_ + "/bridge1.err");
  EXPECT_EQ(BridgeModules(), 3u);
}

TEST_F(LiveBridge, OfTwoBridgesStartedAtOnceOneRefuses) {
  ChildProcess& first = StartBridge(0);
  ChildProcess& second = StartBridge(1);
  const auto published = [&](int n) { return Slurp(Output(n)).rfind("published", 0) == 0; };
  ASSERT_TRUE(WaitUntil([&] { return published(0) || published(1); }, 10s));
  ChildProcess& loser = published(0) ? second : first;
  const int n = &loser == &first ? 0 : 1;
  EXPECT_EQ(loser.wait(), 1);
  EXPECT_NE(Slurp(dir_ + "/bridge" + std::to_string(n) + ".err").find("another bridge (process "),
            std::string::npos);
  EXPECT_EQ(BridgeModules(), 3u);
}

}  // namespace
