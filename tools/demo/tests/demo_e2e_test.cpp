// The demo end to end: it runs with its output going to a pipe, prints each section's results
// and its table, writes into the folder it is given, reads its arguments, and removes what it
// wrote when interrupted.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kestrune_version.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
  int status = -1;
  std::string output;  // standard output and error
};

Outcome RunDemo(const std::string& arguments) {
  Outcome o;
  FILE* pipe = popen((std::string(KESTRUNE_DEMO) + " " + arguments + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return o;
  char buffer[4096];
  while (fgets(buffer, sizeof buffer, pipe)) o.output += buffer;
  const int raw = pclose(pipe);
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return o;
}

class DemoTool : public ::testing::Test {
 protected:
  void SetUp() override {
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
}

TEST(DemoArguments, HelpVersionAndUsageErrorsRunNothing) {
  const Outcome help = RunDemo("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("usage: kestrune-demo [--output DIR]"), std::string::npos);
  EXPECT_NE(help.output.find("TMPDIR"), std::string::npos);
  const Outcome version = RunDemo("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, "kestrune-demo " KESTRUNE_VERSION "\n");
  for (const char* wrong : {"--bogus", "--output", "extra words"}) {
    const Outcome o = RunDemo(wrong);
    EXPECT_EQ(o.status, 2) << wrong;
    EXPECT_NE(o.output.find("usage:"), std::string::npos) << wrong;
    EXPECT_EQ(o.output.find("Making speech"), std::string::npos) << wrong;
  }
}

// Starts the demo with TMPDIR set, interrupts it once `ready` exists, and returns its status.
int InterruptedRun(const fs::path& tmpdir, const std::vector<std::string>& arguments,
                   const std::function<bool()>& ready, int signal) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("TMPDIR", tmpdir.c_str(), 1);
    std::freopen("/dev/null", "w", stdout);
    std::vector<char*> argv{const_cast<char*>(KESTRUNE_DEMO)};
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(KESTRUNE_DEMO, argv.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  kill(pid, signal);
  int raw = 0;
  waitpid(pid, &raw, 0);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST_F(DemoTool, InterruptedItRemovesWhatItWrote) {
  // Its own folder under TMPDIR goes entirely.
  const auto world_in_tmpdir = [&] {
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_))
      if (fs::exists(entry.path() / "world.json")) return true;
    return false;
  };
  EXPECT_EQ(InterruptedRun(dir_, {}, world_in_tmpdir, SIGINT), 128 + SIGINT);
  EXPECT_TRUE(fs::is_empty(dir_));

  // In a folder that was there before, only what it added goes.
  const fs::path chosen = dir_ / "chosen";
  fs::create_directory(chosen);
  std::ofstream(chosen / "kept.txt") << "mine";
  EXPECT_EQ(InterruptedRun(
                dir_, {"--output", chosen.string()},
                [&] { return fs::exists(chosen / "world.json"); }, SIGTERM),
            128 + SIGTERM);
  std::vector<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(chosen))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"kept.txt"});
}

}  // namespace
