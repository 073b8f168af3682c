// The client against the real probe on test worlds: both queries, a raw-microphone stream with
// its layout events, a default-output capture stopped by a signal, and a failure's stage.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kestrune_host/aec_probe.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kestrune::host;

// Gives each test a world file describing the devices and one playing application. The
// application's pid belongs to a real child process, so the probe is pointed at a process that
// exists while the test runs.
class ProbeClient : public ::testing::Test {
 protected:
  void SetUp() override {
    player_ = fork();
    if (player_ == 0) {
      execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit keeps the forked copy from running the test program's
      // own exit handlers.
      _exit(127);
    }
    Write("");
  }
  void TearDown() override {
    // The child is killed and then reaped, so no zombie outlives the test.
    kill(player_, SIGKILL);
    waitpid(player_, nullptr, 0);
    fs::remove(world_);
  }
  // The faults text is spliced in before the closing brace, so it must be empty or begin with a
  // comma. The temporary stream closes at the end of the statement, which puts the file on disk
  // before a probe is started.
  void Write(const std::string& faults) {
    std::ofstream(world_) << R"({"devices": [{"uid": "speakers", "output": {"channels": 2}},
        {"uid": "mic", "input": {"channels": 1}, "signal": {"type": "sine", "frequency": 500}}],
      "applications": [{"pid": )" +
                                 std::to_string(player_) +
                                 R"(, "name": "Player", "policy": "regular"}],
      "processes": [{"pid": )" + std::to_string(player_) +
                                 R"(, "plays": {"type": "sine", "frequency": 300}}])" + faults +
                                 "}";
  }
  AecProbe Probe() const {
    return AecProbe(std::string(KESTRUNE_BIN) + "/kestrune-aec-probe",
                    {{"KESTRUNE_PLATFORM_WORLD", world_.string()}});
  }

  pid_t player_ = -1;
  // The pid in the name keeps test processes that run at the same time from sharing a world file.
  fs::path world_ =
      fs::temp_directory_path() / ("host-probe-" + std::to_string(getpid()) + ".json");
};

TEST_F(ProbeClient, QueriesAreTyped) {
  const ProbeCapabilities caps = Probe().Capabilities();
  EXPECT_TRUE(caps.processTree);
  EXPECT_TRUE(caps.defaultOutput);
  EXPECT_FALSE(caps.virtualMicExternalReader);
  const std::vector<RunningApplication> apps = Probe().Applications();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].pid, player_);
  EXPECT_EQ(apps[0].name, "Player");
}

TEST_F(ProbeClient, StreamsOfEachKindEndByInputOrSignal) {
  auto raw = Probe().Start(ProbeMode::kRawMicrophone);
  ASSERT_TRUE(raw->WaitForEvent(ProbeEvent::Kind::kMediaLayout, 10s));
  EXPECT_EQ(raw->Stop(), 0);
  std::vector<ProbeEvent> events = raw->TakeEvents();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().kind, ProbeEvent::Kind::kMediaReady);
  EXPECT_EQ(events.front().rate, 48000);
  EXPECT_EQ(events.back().kind, ProbeEvent::Kind::kMediaClosed);
  EXPECT_TRUE(events.back().closed);
  // The count in the closing event must match the samples actually delivered, which shows that
  // none were lost on the way.
  EXPECT_EQ(events.back().samples, raw->TakeSamples().size());

  auto output = Probe().Start(ProbeMode::kCaptureDefaultOutput, getpid());
  EXPECT_EQ(output->WaitForEvent(ProbeEvent::Kind::kMediaReady, 1s)->rate,
            ProbeModeRate(ProbeMode::kCaptureDefaultOutput));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(output->Stop(10s, SIGTERM), 0);
  // One block of 3200 bytes is 1600 samples, or 100 ms, so the 300 ms sleep leaves room for more
  // than the one required.
  EXPECT_GE(output->TakeSamples().size(), 1600u);  // whole 3200-byte blocks at 16 kHz
  EXPECT_TRUE(output->ProtocolErrors().empty());
}

TEST_F(ProbeClient, AFailureCarriesItsStage) {
  // The world is rewritten before the probe starts, and the expected stage then comes from the
  // injected fault.
  Write(R"(, "faults": {"tapCreate": true})");
  try {
    Probe().Start(ProbeMode::kSourcePid, player_);
    ADD_FAILURE() << "the stream started";
  } catch (const HelperFailure& failure) {
    EXPECT_EQ(failure.stage, "tap-create");
  }
}

}  // namespace
