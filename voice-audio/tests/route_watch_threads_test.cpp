// The route watch: the listener raises its flag on the platform's notification thread, the
// loop's check reads the device again; without a listener the loop polls.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Devices.h"
#include "Failure.h"
#include "RouteWatch.h"

namespace {

using namespace std::chrono_literals;

class SwitchingWorld : public ::testing::Environment {
 public:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("route-world-" + std::to_string(getpid()) + ".json");
    Write("a");
    setenv("KESTRUNE_PLATFORM_WORLD", path_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove(path_); }
  // Makes `uid` the default output, as a user switching devices would.
  static void Write(const std::string& uid) {
    std::ofstream(path_.string() + ".new")
        << R"({"devices": [{"uid": "a", "output": {}}, {"uid": "b", "output": {}}],
              "defaultOutput": ")" +
               uid + "\"}";
    std::filesystem::rename(path_.string() + ".new", path_);
  }

 private:
  static inline std::filesystem::path path_;
};
const auto* const kWorld = ::testing::AddGlobalTestEnvironment(new SwitchingWorld);

// Polls the watch until it throws or two seconds pass; the stage, or "" when nothing changed.
std::string PollUntilChanged(const RouteWatch& watch) {
  for (int i = 0; i < 400; ++i) {
    try {
      watch.Poll();
    } catch (const Failure& failure) {
      return failure.stage;
    }
    std::this_thread::sleep_for(5ms);
  }
  return "";
}

TEST(RouteWatch, AChangedDefaultOutputIsNoticedAndASwitchBackIsNot) {
  SwitchingWorld::Write("a");
  std::this_thread::sleep_for(60ms);
  RouteWatch watch(DefaultOutputDevice());
  watch.Start();
  // A notification whose check finds the start device again changes nothing.
  SwitchingWorld::Write("a");
  OutputRouteListener(kAudioObjectSystemObject, 0, nullptr, nullptr);
  EXPECT_NO_THROW(watch.Poll());
  EXPECT_FALSE(routeDirty.load());
  // The listener fires on the platform's thread; the next poll reads the new device.
  SwitchingWorld::Write("b");
  EXPECT_EQ(PollUntilChanged(watch), "output-route-changed");
  watch.Stop();
  SwitchingWorld::Write("a");
  std::this_thread::sleep_for(60ms);
}

}  // namespace
