// The demo end to end: it runs with its output going to a pipe, prints each section's results
// and its table, writes into the folder it is given with a report that opens in a browser, reads
// its arguments, and removes what it wrote when interrupted.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "demo_runs.h"
#include "kestrune_version.h"
#include "report_in_browser.h"

namespace {

namespace fs = std::filesystem;

using demo_test::InterruptedRun;
using demo_test::Outcome;
using demo_test::RunDemo;

// Gives each test a fresh folder of its own and deletes it afterwards with everything in it, so
// runs cannot see each other's files.
class DemoTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so `pattern` holds the real folder name after the call.
    std::string pattern = (fs::temp_directory_path() / "demo-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(DemoTool, RunsEndToEndIntoItsFolderAndItsFactsHold) {
  const fs::path out = dir_ / "out";
  const Outcome o = RunDemo("--output " + out.string());
  EXPECT_EQ(o.status, 0) << o.output;
  // Every section has its result lines although standard output is a pipe.
  for (const char* line : {"microphone, voice processing on", "microphone, voice processing off",
                           "echo of the played audio:", "default output, host excluded",
                           "the music player at 220 Hz:", "virtualMicExternalReader: false before"})
    EXPECT_NE(o.output.find(line), std::string::npos) << line << "\n" << o.output;
  size_t captured = 0;
  for (size_t at = o.output.find("of audio captured"); at != std::string::npos;
       at = o.output.find("of audio captured", at + 1))
    ++captured;
  EXPECT_EQ(captured, 3u) << o.output;
  for (const char* row :
       {"echo of the played audio removed by voice processing", "host's own sound in it",
        "music in the default-output capture", "virtualMicExternalReader before"})
    EXPECT_NE(o.output.find(row), std::string::npos) << row << "\n" << o.output;
  EXPECT_EQ(o.output.find("NOT MET"), std::string::npos) << o.output;
  for (const char* file :
       {"microphone-processed.wav", "microphone-bypassed.png", "default-output.wav", "world.json"})
    EXPECT_TRUE(fs::exists(out / file)) << file;
  // Its last line names the report, which shows the same table and what it recorded.
  EXPECT_TRUE(o.output.ends_with("\nReport: " + (out / "report.html").string() + "\n")) << o.output;
  const std::vector<std::string> steps = demo_test::TableSteps(o.output);
  EXPECT_EQ(steps.size(), 6u) << o.output;
  demo_test::ExpectReportShowsTheRun(
      out, steps, {"microphone-bypassed.wav", "microphone-processed.wav", "default-output.wav"});
}

TEST_F(DemoTool, AReportThatCannotBeWrittenIsOneLineAndTheDemoStillRuns) {
  const fs::path out = dir_ / "out";
  fs::create_directories(out / "report.html");  // a folder where the report would go
  const Outcome o = RunDemo("--output " + out.string());
  EXPECT_EQ(o.status, 0) << o.output;
  const std::string line =
      "kestrune-demo: cannot write the report " + (out / "report.html").string() + ": ";
  const size_t at = o.output.find(line);
  ASSERT_NE(at, std::string::npos) << o.output;
  EXPECT_EQ(o.output.find(line, at + 1), std::string::npos) << o.output;
  EXPECT_EQ(o.output.find("NOT MET"), std::string::npos) << o.output;
  EXPECT_EQ(o.output.find("Report: "), std::string::npos) << o.output;
  for (const char* file :
       {"microphone-processed.wav", "microphone-bypassed.png", "default-output.wav"})
    EXPECT_TRUE(fs::exists(out / file)) << file;
  EXPECT_TRUE(fs::is_empty(out / "report.html"));
}

TEST(DemoArguments, HelpVersionAndUsageErrorsRunNothing) {
  const Outcome help = RunDemo("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("usage: kestrune-demo [--output DIR]"), std::string::npos);
  EXPECT_NE(help.output.find("TMPDIR"), std::string::npos);
  const Outcome version = RunDemo("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, "kestrune-demo " KESTRUNE_VERSION "\n");
  for (const char* wrong :
       {"--bogus", "--output", "extra words", "--server default", "--live --server elsewhere",
        "--live --live", "--live --server", "--pipewire", "--live --pipewire --server default"}) {
    const Outcome o = RunDemo(wrong);
    EXPECT_EQ(o.status, 2) << wrong;
    EXPECT_NE(o.output.find("usage:"), std::string::npos) << wrong;
    EXPECT_EQ(o.output.find("Making speech"), std::string::npos) << wrong;
  }
}

TEST_F(DemoTool, InterruptedItRemovesWhatItWrote) {
  // Its own folder under TMPDIR goes entirely.
  const auto world_in_tmpdir = [&] {
    // The demo picks a random name for its folder, so every entry is searched for world.json,
    // whose presence shows that there is something to remove.
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_))
      if (fs::exists(entry.path() / "world.json")) return true;
    return false;
  };
  // No arguments are passed, so the demo makes its own folder under `dir_`. The status is 128 plus
  // the signal: 130 for SIGINT, and 143 for the SIGTERM below.
  EXPECT_EQ(InterruptedRun(dir_, {}, world_in_tmpdir, SIGINT), 128 + SIGINT);
  // The folder made for the run must be gone itself, not merely emptied, or it would still be an
  // entry here.
  EXPECT_TRUE(fs::is_empty(dir_));

  // In a folder that was there before, only what it added goes.
  const fs::path chosen = dir_ / "chosen";
  fs::create_directory(chosen);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // demo lists what was already in the folder.
  std::ofstream(chosen / "kept.txt") << "mine";
  EXPECT_EQ(InterruptedRun(
                dir_, {"--output", chosen.string()},
                [&] { return fs::exists(chosen / "world.json"); }, SIGTERM),
            128 + SIGTERM);
  std::vector<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(chosen))
    left.push_back(entry.path().filename().string());
  // Comparing the whole listing checks both sides at once: the earlier file survived, and
  // world.json, seen before the signal, is gone along with anything else added.
  EXPECT_EQ(left, std::vector<std::string>{"kept.txt"});
}

}  // namespace
