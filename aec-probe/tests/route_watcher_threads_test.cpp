// The route watcher thread beside the stream's main thread, in one process.
#include <gtest/gtest.h>
#include <kestrune_platform/autorelease_scope.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "conventions.h"
#include "in_process_world.h"
#include "processes.h"
#include "route_watcher.h"

namespace kestrune::probe {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::TheWorld;

// Runs the route watcher on its own thread against an in-process world and reads the atomic status
// it reports: zero while nothing is wrong, otherwise the code of what ended it. A test writes a
// world, fills a RouteWatch with the state the watcher should compare against, beginning with
// DefaultOutput, and passes it to Watcher::Start. A written world takes a moment to be seen, so
// the tests that write one sleep before they read that state. From Start on, the threads share the
// stop flag and the status.
AudioObjectID DefaultOutput() {
  AudioObjectID device = 0;
  EXPECT_EQ(
      ReadProperty(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, device),
      kAudioHardwareNoError);
  return device;
}

struct Watcher {
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> status{0};
  std::thread thread;
  // Both pointers must be set before the thread starts, because the watch then belongs to it and
  // the caller's pointer is empty.
  void Start(std::unique_ptr<RouteWatch> watch) {
    watch->stop = &stop;
    watch->status = &status;
    thread = StartRouteWatcher(std::move(watch));
  }
  // Stopping comes before joining, or the join could wait without end. It also covers a test that
  // leaves early through a failed assertion, since destroying a joinable std::thread ends the
  // program.
  ~Watcher() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

TEST(RouteWatcherThreads, AStopEndsTheWaitWithoutWaitingItOut) {
  TheWorld();
  Watcher watcher;
  auto watch = std::make_unique<RouteWatch>();
  watch->initial_output = DefaultOutput();
  watcher.Start(std::move(watch));  // checks, then waits 500 ms
  // Time for the first check to finish, so that the stop arrives during the wait. A thread that
  // slept on would need about 470 ms more, well above the limit below.
  std::this_thread::sleep_for(30ms);
  const auto stopped = std::chrono::steady_clock::now();
  watcher.stop = true;
  watcher.thread.join();
  // Far less than the 500 ms wait it was in.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 250ms);
  EXPECT_EQ(watcher.status.load(), 0u);
}

TEST(RouteWatcherThreads, ANewDefaultOutputSetsStatusOneOnce) {
  TheWorld().Write(
      {{"devices",
        {{{"uid", "a"}, {"output", Json::object()}}, {{"uid", "b"}, {"output", Json::object()}}}},
       {"defaultOutput", "a"}});
  std::this_thread::sleep_for(60ms);
  Watcher watcher;
  auto watch = std::make_unique<RouteWatch>();
  watch->initial_output = DefaultOutput();
  watch->default_output = true;  // 50 ms passes
  watch->pid = getpid();
  watch->description = platform::TapDescription::ExcludingProcesses({}, CFSTR("a"), 0);
  // Copied now because the move on the next line empties watch.
  platform::TapDescription mine = watch->description;
  watcher.Start(std::move(watch));
  TheWorld().Write(
      {{"devices",
        {{{"uid", "a"}, {"output", Json::object()}}, {{"uid", "b"}, {"output", Json::object()}}}},
       {"defaultOutput", "b"}});
  // Polls for at least two seconds, so a watcher that never reports fails the test instead of
  // hanging it.
  for (int i = 0; i < 400 && watcher.status.load() == 0; ++i) {
    (void)mine.processes();  // the main thread may look at the shared description meanwhile
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(watcher.status.load(), static_cast<uint32_t>(kOutputRouteChanged));
  EXPECT_STREQ(RouteStage(watcher.status.load()), "output-route-changed");
  watcher.thread.join();  // it ended by itself
}

TEST(RouteWatcherThreads, AFailingCheckIsStatusThree) {
  TheWorld().Write({{"devices", {{{"uid", "a"}, {"output", Json::object()}}}},
                    {"defaultOutput", "a"},
                    {"faults", {{"processList", true}}}});
  std::this_thread::sleep_for(60ms);
  Watcher watcher;
  auto watch = std::make_unique<RouteWatch>();
  watch->initial_output = DefaultOutput();
  // Makes the watcher look at the application's processes, which needs the process list that the
  // world refuses. The default output stays the same, so the status can only come from the failed
  // check.
  watch->application = true;
  watch->pid = getpid();
  watcher.Start(std::move(watch));
  for (int i = 0; i < 400 && watcher.status.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(watcher.status.load(), static_cast<uint32_t>(kRouteCheckFailed));
}

TEST(RouteWatcherThreads, EachPassAutoreleasesInsideItsOwnScope) {
  // This process as a regular application that plays: every pass of a default-output watch looks
  // its application up and lists what it leaves out.
  TheWorld().Write(
      {{"devices", {{{"uid", "a"}, {"output", Json::object()}}}},
       {"defaultOutput", "a"},
       {"processes", {{{"pid", getpid()}}}},
       {"applications", {{{"pid", getpid()}, {"name", "Test"}, {"policy", "regular"}}}}});
  std::this_thread::sleep_for(60ms);
  [[maybe_unused]] platform::AutoreleaseScope test_scope;  // what this thread looks up itself
  auto watch = std::make_unique<RouteWatch>();
  watch->initial_output = DefaultOutput();
  watch->default_output = true;  // 50 ms passes
  watch->pid = getpid();
  // Taken from the same world the watcher will see, so its passes find no change and it keeps
  // running until it is stopped.
  watch->process_set = ExcludedObjects(getpid());
  ASSERT_EQ(watch->process_set.size(), 1u);
  const uint64_t before = platform::AutoreleaseScope::UnscopedObjects();
  Watcher watcher;
  watcher.Start(std::move(watch));
  // At 50 ms a pass this leaves room for about three, enough to show that a later pass adds
  // nothing either.
  std::this_thread::sleep_for(180ms);  // several passes
  watcher.stop = true;
  // Joined before the counter is read, so that no pass is still under way.
  watcher.thread.join();
  EXPECT_EQ(watcher.status.load(), 0u);
  EXPECT_EQ(platform::AutoreleaseScope::UnscopedObjects(), before);
}

}  // namespace
}  // namespace kestrune::probe
