// Process services: the BSD-info record from /proc, host time, running applications, OS
// version and microphone authorization from the world.
#include <gtest/gtest.h>
#include <kestrune_platform/autorelease_scope.h>
#include <kestrune_platform/capture_authorization.h>
#include <kestrune_platform/process_info.h>
#include <kestrune_platform/running_applications.h>
#include <kestrune_platform/tap_description.h>
#include <libproc.h>
#include <mach/mach_time.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "world_fixture.h"

namespace kestrune::platform::test {
namespace {

// The child's record is checked first, then this process's own, whose true values the system calls
// give. proc_pidinfo returns the size it filled, 136 bytes, or 0 on failure, so each size check
// guards the fields read after it.
TEST(ProcessServices, BsdInfoGivesTheRealParentChain) {
  ChildProcess child;
  proc_bsdinfo info{};
  ASSERT_EQ(proc_pidinfo(child.pid(), PROC_PIDTBSDINFO, 0, &info, sizeof info), 136);
  EXPECT_EQ(info.pbi_ppid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(info.pbi_pid, static_cast<uint32_t>(child.pid()));
  // A command name holding a space and a ')' must not shift the fields after it.
  char own_name[16] = {};
  // The stat line in /proc puts the command name in parentheses, so a reader stopping at the first
  // ')' would take "name" for the next field. The new name has 11 characters, within the kernel's
  // limit of 15.
  prctl(PR_GET_NAME, own_name);
  prctl(PR_SET_NAME, "odd) name 1");
  info = {};
  const int size = proc_pidinfo(getpid(), PROC_PIDTBSDINFO, 0, &info, sizeof info);
  // The old name goes back before the size is asserted: a failed ASSERT leaves the test at once
  // and would keep the odd name for later tests.
  prctl(PR_SET_NAME, own_name);
  ASSERT_EQ(size, 136);
  EXPECT_STREQ(info.pbi_comm, "odd) name 1");
  EXPECT_EQ(info.pbi_ppid, static_cast<uint32_t>(getppid()));
  EXPECT_EQ(info.pbi_pgid, static_cast<uint32_t>(getpgrp()));
  EXPECT_EQ(info.pbi_nice, getpriority(PRIO_PROCESS, 0));
  EXPECT_EQ(info.pbi_uid, geteuid());
  EXPECT_EQ(info.pbi_ruid, getuid());
  EXPECT_EQ(info.pbi_gid, getegid());
  EXPECT_EQ(info.pbi_rgid, getgid());

  // Records are read fresh on every call: a stopped child shows as stopped, and again as running.
  kill(child.pid(), SIGSTOP);
  // A signal may take effect after kill returns, so the record is polled for up to 200 x 5 ms,
  // about one second. On entry info still holds this process's own record, not the child's.
  for (int i = 0; i < 200 && info.pbi_status != 4u; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(proc_pidinfo(child.pid(), PROC_PIDTBSDINFO, 0, &info, sizeof info), 136);
  }
  EXPECT_EQ(info.pbi_status, 4u);
  kill(child.pid(), SIGCONT);
  // The child waits in pause(), which Linux lists as sleeping, so status 2 has to cover a sleeping
  // process too.
  for (int i = 0; i < 200 && info.pbi_status != 2u; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(proc_pidinfo(child.pid(), PROC_PIDTBSDINFO, 0, &info, sizeof info), 136);
  }
  EXPECT_EQ(info.pbi_status, 2u);

  // The id is saved first because End() sets the child's own copy to -1. End() also reaps the
  // child; a zombie would still have its entry in /proc.
  pid_t gone = child.pid();
  child.End();
  errno = 0;
  EXPECT_EQ(proc_pidinfo(gone, PROC_PIDTBSDINFO, 0, &info, sizeof info), 0);
  EXPECT_EQ(errno, ESRCH);
  // A buffer one byte short gives 0, even for a living process, and so does the unknown flavor 99.
  EXPECT_EQ(proc_pidinfo(getpid(), PROC_PIDTBSDINFO, 0, &info, 135), 0);
  EXPECT_EQ(proc_pidinfo(getpid(), 99, 0, &info, sizeof info), 0);
}

TEST(ProcessServices, RecordsOfManyProcessesAskedInTurnStayTheirOwn) {
  // More processes than records are kept open, asked about over and over in changing order.
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int i = 0; i < 24; ++i) children.push_back(std::make_unique<ChildProcess>());
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < children.size(); ++i) {
      // The step shares no factor with the number of children, so a round visits each child once:
      // steps 5, 10 and 15 over 24, 23 and 22 children. Round 0 goes 0, 5, 10, 15, 20, 1 and so
      // on.
      const pid_t pid = children[(i * (round + 1) * 5) % children.size()]->pid();
      proc_bsdinfo info{};
      ASSERT_EQ(proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info), 136);
      EXPECT_EQ(info.pbi_pid, static_cast<uint32_t>(pid));
      EXPECT_EQ(info.pbi_ppid, static_cast<uint32_t>(getpid()));
    }
    // One child ends each round; its record is gone at once.
    const pid_t ended = children.back()->pid();
    // Destroying the ChildProcess kills and reaps it before pop_back returns, so the id had to be
    // copied first.
    children.pop_back();
    proc_bsdinfo info{};
    errno = 0;
    EXPECT_EQ(proc_pidinfo(ended, PROC_PIDTBSDINFO, 0, &info, sizeof info), 0);
    EXPECT_EQ(errno, ESRCH);
  }
}

// Without a world naming another, host ticks are Apple silicon's: 125/3 ns each.
TEST(ProcessServices, HostTimeCountsMonotonicTicksOfTheTimeBase) {
  mach_timebase_info_data_t base{};
  ASSERT_EQ(mach_timebase_info(&base), KERN_SUCCESS);
  EXPECT_EQ(base.numer, 125u);
  EXPECT_EQ(base.denom, 3u);
  EXPECT_EQ(mach_timebase_info(nullptr), KERN_INVALID_ARGUMENT);
  // The steady clock is read before the first tick count and again after the last, so its interval
  // encloses the ticks and bounds them from above.
  const auto wall = std::chrono::steady_clock::now();
  const uint64_t first = mach_absolute_time();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint64_t ticks = mach_absolute_time() - first;
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wall)
          .count();
  // Multiplying before dividing keeps the fraction: 20 ms is 480,000 ticks, and 480,000 x 125 / 3
  // is 20,000,000 ns, while the whole-number quotient 41 would give 19,680,000 and miss the bound.
  EXPECT_GE(ticks * base.numer / base.denom, 20'000'000u);
  EXPECT_LE(ticks * base.numer / base.denom, static_cast<uint64_t>(ns));
}

// The world file named at the first use of host time fixes the time base for the process; a world
// the loader refuses keeps the default. Each case runs in a fresh process of its own, since the
// base is taken once.
TEST(ProcessServices, TheFirstWorldChoosesTheTimeBaseForTheProcess) {
  // The threadsafe style starts the test program again for each exit check; a plain fork would
  // inherit a time base this process may have taken already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* world;
    uint32_t numer;
    uint32_t denom;
  };
  // The second world names a valid base beside a bad devices value: it is refused as a whole, so
  // 1/1 is not taken from it. The third is valid but names no base.
  const Case cases[] = {
      {R"({"hostTimeBase": {"numer": 7, "denom": 2}})", 7, 2},
      {R"({"hostTimeBase": {"numer": 1, "denom": 1}, "devices": 3})", 125, 3},  // refused
      {R"({"osVersion": "14.1"})", 125, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.world);
    char pattern[] = "/tmp/kestrune-time-base-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string path = std::string(pattern) + "/world.json";
    std::ofstream(path) << c.world;
    // A failed expectation in the child process would not be counted here, so the outcome travels
    // as its exit code.
    EXPECT_EXIT(
        {
          setenv("KESTRUNE_PLATFORM_WORLD", path.c_str(), 1);
          mach_timebase_info_data_t base{};
          mach_timebase_info(&base);
          // A later world changes nothing.
          std::ofstream(path) << R"({"hostTimeBase": {"numer": 5, "denom": 5}})";
          mach_timebase_info_data_t again{};
          mach_timebase_info(&again);
          const bool chosen = base.numer == c.numer && base.denom == c.denom &&
                              again.numer == c.numer && again.denom == c.denom;
          std::exit(chosen ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    std::filesystem::remove_all(pattern);
  }
}

TEST(ProcessServices, WorldGivesApplicationsVersionAndPermission) {
  WorldFile world(R"({
    "applications": [
      {"pid": 4242, "name": "Editor", "bundleId": "com.example.editor"},
      {"pid": 4343, "name": "Helper", "policy": "accessory"}
    ],
    "osVersion": "14.1",
    "microphonePermission": "denied"
  })");
  auto apps = Workspace::RunningApplications();
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].localizedName, "Editor");
  EXPECT_EQ(apps[0].activationPolicy, ApplicationActivationPolicy::kRegular);
  EXPECT_EQ(apps[1].activationPolicy, ApplicationActivationPolicy::kAccessory);
  EXPECT_EQ(Workspace::RunningApplicationWithProcessIdentifier(4242)->bundleIdentifier,
            "com.example.editor");
  EXPECT_FALSE(Workspace::RunningApplicationWithProcessIdentifier(1).has_value());

  EXPECT_TRUE(ProcessInfo::IsOperatingSystemAtLeastVersion({14, 1, 0}));
  EXPECT_FALSE(ProcessInfo::IsOperatingSystemAtLeastVersion({14, 2, 0}));
  EXPECT_EQ(CaptureDevice::AuthorizationStatusForAudio(), AuthorizationStatus::kDenied);

  // A rewrite replaces the world instead of merging into it: the denied permission is not carried
  // over, and the missing key falls back to authorized.
  world.Rewrite(R"({"osVersion": null})");
  EXPECT_FALSE(ProcessInfo::CurrentOperatingSystemVersion().has_value());
  EXPECT_EQ(CaptureDevice::AuthorizationStatusForAudio(), AuthorizationStatus::kAuthorized);
}

TEST(ProcessServices, ObjectsAutoreleasedWithNoScopeOpenOnTheirThreadAreCounted) {
  WorldFile world(R"({"applications": [{"pid": 4242, "name": "Editor"},
                                       {"pid": 4343, "name": "Helper"}]})");
  const uint64_t before = AutoreleaseScope::UnscopedObjects();
  {
    AutoreleaseScope outer;
    (void)Workspace::RunningApplications();
    {
      AutoreleaseScope inner;
      (void)Workspace::RunningApplicationWithProcessIdentifier(4242);
    }
    TapDescription::WithProcesses({7}, nullptr, 0).setProcesses({8});
    // Another thread has scopes of its own.
    std::thread([] { (void)Workspace::RunningApplicationWithProcessIdentifier(4242); }).join();
  }
  // The one object is from the joined thread, which had no scope open; the outer scope on this
  // thread did not cover it.
  EXPECT_EQ(AutoreleaseScope::UnscopedObjects(), before + 1);
  (void)Workspace::RunningApplications();  // the array and two names
  TapDescription::ExcludingProcesses({7}, nullptr, 0).setProcesses({8});
  // 1 from the thread, 3 from the application list and 2 from the tap description line make 6. The
  // sum depends on the world above having two applications.
  EXPECT_EQ(AutoreleaseScope::UnscopedObjects(), before + 6);
}

TEST(ProcessServices, BuiltInWorldIsNewEnoughAndAuthorized) {
  testing::UseWorldFile("");
  EXPECT_TRUE(ProcessInfo::IsOperatingSystemAtLeastVersion({14, 2, 0}));
  EXPECT_EQ(CaptureDevice::AuthorizationStatusForAudio(), AuthorizationStatus::kAuthorized);
  EXPECT_EQ(ReadList(kAudioObjectSystemObject, kAudioHardwarePropertyDevices).size(), 2u);
}

}  // namespace
}  // namespace kestrune::platform::test
