// The demo end to end: it runs, and its table shows the facts it measures.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

TEST(Demo, RunsEndToEndAndItsFactsHold) {
  FILE* pipe = popen(KESTRUNE_DEMO " 2>&1", "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  for (const char* row :
       {"echo of the played audio removed by voice processing", "host's own sound in it",
        "music in the default-output capture", "virtualMicExternalReader before"})
    EXPECT_NE(output.find(row), std::string::npos) << row << "\n" << output;
  EXPECT_EQ(output.find("NOT MET"), std::string::npos) << output;
}

}  // namespace
