// The demo on real sound end to end: `kestrune-demo --live` on a private server it starts itself
// (PulseAudio, or with --pipewire PipeWire: the one KESTRUNE_TEST_SOUND_SERVER names) runs every
// step with its table met, and stops its server and removes its folders at the end and when
// interrupted. It never touches a server it did not start.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "demo_runs.h"
#include "report_in_browser.h"

namespace {

namespace fs = std::filesystem;

const bool kPipeWire = [] {
  const char* kind = getenv("KESTRUNE_TEST_SOUND_SERVER");
  return kind && std::string(kind) == "pipewire";
}();
const std::string kLive = kPipeWire ? "--live --pipewire" : "--live";

std::string Read(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The pids of the sound server's processes whose command line or environment names a path under
// `folder`.
std::vector<pid_t> DaemonsUnder(const fs::path& folder) {
  std::vector<pid_t> pids;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    const std::string program = fs::read_symlink(entry.path() / "exe", error).filename();
    if (program != "pulseaudio" && program != "pipewire" && program != "wireplumber" &&
        program != "dbus-daemon")
      continue;
    const std::string under = folder.string() + "/";
    if (Read(entry.path() / "cmdline").find(under) != std::string::npos ||
        Read(entry.path() / "environ").find(under) != std::string::npos)
      pids.push_back(std::stoi(name));
  }
  return pids;
}

class LiveDemo : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the private daemon's socket lives under TMPDIR.
    std::string pattern = "/tmp/demo-live-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    tmpdir_ = pattern;
  }
  void TearDown() override { fs::remove_all(tmpdir_); }
  fs::path tmpdir_;
};

TEST_F(LiveDemo, RunsEveryStepOnAPrivateServerOfItsOwnAndItsFactsHold) {
  const fs::path out = tmpdir_ / "out";
  const demo_test::Outcome o = demo_test::RunDemo(kLive + " --output " + out.string(), tmpdir_);
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_NE(o.output.find(std::string("a demo on real sound (a private ") +
                          (kPipeWire ? "PipeWire" : "PulseAudio") +
                          " server at unix:" + tmpdir_.string() + "/kestrune-demo-pulse-"),
            std::string::npos)
      << o.output;
  for (const char* line :
       {"input: mic", "microphone, voice processing on", "microphone, voice processing off",
        "echo of the played audio:", "default output, host excluded",
        "the music player at 220 Hz:", "virtualMicExternalReader: false before, true",
        "the outside reader heard the host's 440 Hz tone"})
    EXPECT_NE(o.output.find(line), std::string::npos) << line << "\n" << o.output;
  for (const char* row :
       {"echo of the played audio removed by voice processing",
        "echo with voice processing bypassed", "near-end talker's level change",
        "music in the default-output capture", "host's own sound in it",
        "virtualMicExternalReader before", "host's tone heard by the outside reader"}) {
    const size_t at = o.output.find(row);
    ASSERT_NE(at, std::string::npos) << row << "\n" << o.output;
    const std::string line = o.output.substr(at, o.output.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with(" ok")) << line;
  }
  EXPECT_EQ(o.output.find("NOT MET"), std::string::npos) << o.output;
  for (const char* file : {"microphone-processed.wav", "microphone-bypassed.png",
                           "default-output.wav", "outside-reader.wav", "world.json"})
    EXPECT_TRUE(fs::exists(out / file)) << file;
  std::ifstream world(out / "world.json");
  const std::string text((std::istreambuf_iterator<char>(world)), {});
  EXPECT_NE(text.find("\"soundServer\""), std::string::npos) << text;
  const std::vector<std::string> steps = demo_test::TableSteps(o.output);
  EXPECT_EQ(steps.size(), 7u) << o.output;
  demo_test::ExpectReportShowsTheRun(out, steps,
                                     {"microphone-bypassed.wav", "microphone-processed.wav",
                                      "default-output.wav", "outside-reader.wav"});
  // Its daemon stopped and its folder gone: only the output is left.
  EXPECT_EQ(DaemonsUnder(tmpdir_), std::vector<pid_t>{});
  std::vector<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(tmpdir_))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"out"});
}

TEST_F(LiveDemo, InterruptedItStopsItsServerAndRemovesWhatItWrote) {
  // Once the world is written the daemon runs.
  std::vector<pid_t> daemons;
  const auto running = [&] {
    for (const fs::directory_entry& entry : fs::directory_iterator(tmpdir_))
      if (fs::exists(entry.path() / "world.json")) {
        daemons = DaemonsUnder(tmpdir_);
        return true;
      }
    return false;
  };
  std::vector<std::string> arguments = {"--live"};
  if (kPipeWire) arguments.push_back("--pipewire");
  EXPECT_EQ(demo_test::InterruptedRun(tmpdir_, arguments, running, SIGINT), 128 + SIGINT);
  // pulseaudio; or dbus-daemon, pipewire, wireplumber and pipewire-pulse
  EXPECT_EQ(daemons.size(), kPipeWire ? 4u : 1u);
  EXPECT_EQ(DaemonsUnder(tmpdir_), std::vector<pid_t>{});
  EXPECT_TRUE(fs::is_empty(tmpdir_));
}

}  // namespace
