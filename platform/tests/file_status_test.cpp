// The world watcher's test for a changed file: a file read soon after a write is never trusted,
// and any later write, move or removal is seen.
#include "common/file_status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kestrune::platform::test {
namespace {

class FileStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-file-status-XXXXXX";
    dir_ = mkdtemp(pattern);
    path_ = dir_ + "/world.json";
    Write(path_, "{\"a\": 1}");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
  }
  // The file as the watcher leaves it: read once it had been left alone long enough.
  void ReadSettled() {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    status_.BeforeRead(path_);
  }

  std::string dir_, path_;
  FileStatus status_;
};

TEST_F(FileStatusTest, OnlyASettledUntouchedFileCountsAsUnchanged) {
  EXPECT_FALSE(status_.Unchanged(path_));  // never read
  status_.BeforeRead(path_);
  EXPECT_FALSE(status_.Unchanged(path_));  // read right after it was written
  ReadSettled();
  EXPECT_TRUE(status_.Unchanged(path_));
  EXPECT_TRUE(status_.Unchanged(path_));
}

TEST_F(FileStatusTest, WritesMovesAndRemovalAreSeen) {
  struct Case {
    const char* what;
    void (*change)(const std::string& dir, const std::string& path);
  };
  const Case cases[] = {
      {"rewritten in place with as many bytes",
       [](const std::string&, const std::string& path) { Write(path, "{\"a\": 2}"); }},
      {"replaced by a file of the same text",
       [](const std::string& dir, const std::string& path) {
         Write(dir + "/next", "{\"a\": 1}");
         std::rename((dir + "/next").c_str(), path.c_str());
       }},
      {"removed", [](const std::string&, const std::string& path) { unlink(path.c_str()); }},
  };
  for (const Case& c : cases) {
    Write(path_, "{\"a\": 1}");
    ReadSettled();
    ASSERT_TRUE(status_.Unchanged(path_)) << c.what;
    c.change(dir_, path_);
    EXPECT_FALSE(status_.Unchanged(path_)) << c.what;
  }
}

}  // namespace
}  // namespace kestrune::platform::test
