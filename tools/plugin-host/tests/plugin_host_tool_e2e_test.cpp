// kestrune-plugin-host run as its own process against the driver bundle.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kestrune_plugin_host/client_audio.h"
#include "kestrune_version.h"

namespace {

// The status is the tool's exit code, or -1 when it did not exit normally, for example when a
// signal ended it.
struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// Gives each test its own temporary directory. Every Tool call overwrites the same two output
// files there, so their text is copied into the ToolRun before the next call.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/kestrune-plugin-host-tool-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The arguments reach a shell unquoted, so one string can carry several options, but a path
  // containing a space would be split.
  ToolRun Tool(const std::string& arguments) {
    const std::string out = (dir_ / "out.txt").string();
    const std::string err = (dir_ / "err.txt").string();
    const std::string command =
        std::string(KESTRUNE_PLUGIN_HOST) + " " + arguments + " >" + out + " 2>" + err;
    const int raw = std::system(command.c_str());
    // std::system returns a wait status, not the exit code, so it has to be unpacked first.
    return ToolRun{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(out), Slurp(err)};
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::filesystem::path dir_;
};

TEST_F(ToolTest, PrintsTheObjectTreeWithEveryProperty) {
  const ToolRun run = Tool(KESTRUNE_DRIVER_BUNDLE);
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* expected :
       {"(app.kestrune.audio.driver)", "factory KestruneAudioPlugIn_Create", "object 8",
        "'lnam' 'glob' 0 = \"Kestrune Microphone\"",
        "'uid ' 'glob' 0 = \"app.kestrune.virtual-mic\"", "'nsrt' 'glob' 0 (settable) = 48000",
        "'ktin' 'inpt' 0 = 0", "'tran' 'glob' 0 = 'virt'", "'lchn' 'glob' 2 = \"Channel 2\"",
        "'bcvl' 'glob' 0 (settable) = 0", "'box#' 'glob' 0 = (empty)"}) {
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected;
  }
  // Covers the properties not listed above as well: the word "error" anywhere in the output fails
  // the test.
  EXPECT_EQ(run.out.find("error"), std::string::npos) << run.out;
}

TEST_F(ToolTest, LoopbackRecordsWhatItPlays) {
  // 0.5 s of a 440 Hz tone at 24 kHz (one of the device's rates), left and right different.
  const double rate = 24000;
  std::vector<float> tone;
  for (int n = 0; n < 12000; ++n) {
    const auto sample = static_cast<float>(0.4 * std::sin(2 * M_PI * 440 * n / rate));
    tone.push_back(sample);
    // The right channel is the left inverted at half level, so swapped or mixed channels would not
    // compare equal below.
    tone.push_back(-0.5f * sample);
  }
  const std::string in = (dir_ / "in.wav").string();
  const std::string out = (dir_ / "heard.wav").string();
  ASSERT_EQ(kestrune::platform::WriteStereoWav(in, tone, rate), "");

  const ToolRun run = Tool(std::string(KESTRUNE_DRIVER_BUNDLE) + " --loopback --play " + in +
                           " --record " + out + " --reader-bundle-id com.example.recorder");
  ASSERT_EQ(run.status, 0) << run.err;
  double recordedRate = 0;
  auto read = kestrune::platform::ReadStereoWav(out, &recordedRate);
  ASSERT_TRUE(std::holds_alternative<std::vector<float>>(read)) << std::get<std::string>(read);
  const auto& heard = std::get<std::vector<float>>(read);
  // The recording has the file's 24000 Hz, so the device must have changed its rate instead of
  // playing the file at its own.
  EXPECT_EQ(recordedRate, rate);

  // The tone comes back sample for sample after the loop's latency.
  std::size_t start = 0;
  while (start < heard.size() && heard[start] == 0.0f && heard[start + 1] == 0.0f) start += 2;
  // start indexes interleaved samples and moves by whole frames, so it stays on a left sample. A
  // wholly silent recording leaves it at the end and fails here.
  ASSERT_LT(start, heard.size());
  const std::size_t firstTone = 2;  // the tone's first frame is 0.0
  // Keeps the unsigned subtraction below from wrapping.
  ASSERT_GE(start, firstTone);
  // The sine starts at zero, so the first audible frame is the tone's second one: if sound begins
  // at sample 2002, the tone began at 2000.
  const std::size_t offset = start - firstTone;
  // Makes sure the whole tone was recorded, which also keeps the indexing in the loop within
  // bounds.
  ASSERT_GE(heard.size(), offset + tone.size());
  for (std::size_t i = 0; i < tone.size(); ++i) {
    // Exact equality on floats: any gain, resampling or dropped frame along the way fails the
    // test.
    ASSERT_EQ(heard[offset + i], tone[i]) << "sample " << i;
  }
}

TEST_F(ToolTest, BadArgumentsAndBundlesFail) {
  const ToolRun version = Tool("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kestrune-plugin-host " KESTRUNE_VERSION "\n");
  // A command line with no bundle or with an unknown option exits with 2, while the failures
  // further down exit with 1.
  EXPECT_EQ(Tool("").status, 2);
  EXPECT_EQ(Tool(std::string(KESTRUNE_DRIVER_BUNDLE) + " --bogus").status, 2);
  // A missing --record exits with 1, as a failed run does, so the message is checked to tell the
  // cause.
  const ToolRun noRecord = Tool(std::string(KESTRUNE_DRIVER_BUNDLE) + " --loopback --play x.wav");
  EXPECT_EQ(noRecord.status, 1);
  EXPECT_NE(noRecord.err.find("--record"), std::string::npos);
  const ToolRun missing = Tool((dir_ / "none.driver").string());
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot read"), std::string::npos);
  const ToolRun badWav =
      Tool(std::string(KESTRUNE_DRIVER_BUNDLE) + " --loopback --play " +
           (dir_ / "none.wav").string() + " --record " + (dir_ / "o.wav").string());
  EXPECT_EQ(badWav.status, 1);

  // A recording that cannot be written fails the run instead of being reported as recorded.
  const std::string in = (dir_ / "short.wav").string();
  // 480 stereo frames, 10 ms at 48000 Hz, keep this run short. The input is valid, so only the
  // output path can fail.
  ASSERT_EQ(kestrune::platform::WriteStereoWav(in, std::vector<float>(2 * 480, 0.1f), 48000), "");
  const ToolRun unwritable = Tool(std::string(KESTRUNE_DRIVER_BUNDLE) + " --loopback --play " + in +
                                  " --record " + (dir_ / "no-folder" / "o.wav").string());
  // The folder "no-folder" is never created, so the recording cannot be opened there.
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_NE(unwritable.err.find("cannot write"), std::string::npos) << unwritable.err;
  EXPECT_EQ(unwritable.out.find("recorded to"), std::string::npos) << unwritable.out;
}

}  // namespace
