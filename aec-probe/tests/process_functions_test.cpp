// The process functions and the process id parse, against real process chains.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "conventions.h"
#include "in_process_world.h"
#include "options.h"
#include "processes.h"

namespace kestrune::probe {
namespace {

using Json = nlohmann::json;
using test::TheWorld;

// Checks process id parsing, the walk from a process up to its application, the sets of audio
// objects to leave out, and the accepted stream formats. Parent links are real, made by Chain with
// fork, while applications and audio processes come from a description installed with
// TheWorld().Apply. So a test first starts its chains, then applies a world that names their ids,
// then calls the functions. StageOf turns a thrown Failure into its stage word, or gives an empty
// string when nothing was thrown; other exceptions pass through.
std::string StageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Failure& failure) {
    return failure.stage;
  }
  return "";
}

TEST(ParseProcessId, AcceptsOnlyWholeIdsFromTwoToTheLargestOtherThanItsOwn) {
  // Besides empty and non-numeric text, the list has values just below 2, one above the largest
  // 32-bit id, one beyond 64 bits, and forms a strtol-style parse would let through, such as a
  // leading space or plus sign.
  for (const char* bad : {"", "12ab", "ab", "1", "0", "-5", "2147483648", "99999999999999999999",
                          " 5", "5 ", "+5", "0x10"})
    EXPECT_EQ(StageOf([&] { ParseProcessId(bad); }), "invalid-source") << '"' << bad << '"';
  EXPECT_EQ(StageOf([] { ParseProcessId(std::to_string(getpid()).c_str()); }), "invalid-source");
  EXPECT_EQ(ParseProcessId("2"), 2);
  EXPECT_EQ(ParseProcessId("2147483647"), 2147483647);
}

// A chain of `depth` processes below this one: chain[0] is this process's child, chain[i+1] the
// child of chain[i]. Each sleeps until the test ends.
class Chain {
 public:
  explicit Chain(int depth) {
    int ids[2];
    EXPECT_EQ(pipe(ids), 0);
    pid_t first = fork();
    if (first == 0) {
      close(ids[0]);
      // Each process runs one level: the parent side of fork stays in the pause loop and the child
      // goes on to the next. With depth 3, levels 0 and 1 fork and level 2 stops because 2 + 1 ==
      // 3.
      for (int level = 0;; ++level) {
        // Set again at each level because a forked child does not inherit it. It makes the death
        // of one process take the next one down with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        pid_t self = getpid();
        (void)!write(ids[1], &self, sizeof self);
        if (level + 1 == depth || fork() != 0) {
          for (;;) pause();
        }
      }
    }
    close(ids[1]);
    // A process writes its id before it forks the next, so the ids arrive from the top of the
    // chain downwards.
    for (int i = 0; i < depth; ++i) {
      pid_t pid = 0;
      EXPECT_EQ(read(ids[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
      pids.push_back(pid);
    }
    close(ids[0]);
  }
  // Only the first process is a child of this one and can be waited for; the rest follow it
  // through their parent-death signal.
  ~Chain() {
    kill(pids[0], SIGKILL);
    waitpid(pids[0], nullptr, 0);
  }
  std::vector<pid_t> pids;
};

Json Apps(std::initializer_list<pid_t> pids) {
  Json list = Json::array();
  for (pid_t pid : pids) list.push_back({{"pid", pid}, {"name", "App"}, {"policy", "regular"}});
  return list;
}

TEST(ProcessFunctions, ApplicationWalksUpAtMost23Steps) {
  // chain.pids[i] is i + 1 steps below this process, so 25 levels reach past the limit: pids[22]
  // is 23 steps away, pids[23] is 24.
  Chain chain(25);
  const pid_t self = getpid();
  TheWorld().Apply({{"applications", Apps({self})}});
  EXPECT_EQ(Application(self), self);
  EXPECT_EQ(Application(chain.pids[0]), self);   // one step up
  EXPECT_EQ(Application(chain.pids[22]), self);  // 23 steps up
  EXPECT_EQ(Application(chain.pids[23]), 0);     // 24 steps: too far
  EXPECT_EQ(Application(1), 0);
  TheWorld().Apply({{"applications", Apps({chain.pids[3]})}});
  EXPECT_EQ(Application(chain.pids[10]), chain.pids[3]);  // the nearest one
  EXPECT_EQ(Application(chain.pids[2]), 0);               // the chain reaches process 1 without one
}

TEST(ProcessFunctions, ExcludedObjectsHoldTheTreeAndTheApplicationsProcesses) {
  Chain tree(3);     // tree[0] is excluded with its descendants
  Chain app(2);      // a regular application and its helper
  Chain outside(1);  // neither
  Json processes = Json::array();
  // tree.pids[1] and app.pids[0] are left out on purpose: they have no audio object, yet the
  // search must still get past them to the processes below.
  for (pid_t pid : {tree.pids[0], tree.pids[2], app.pids[1], outside.pids[0]})
    processes.push_back({{"pid", pid}});
  TheWorld().Apply({{"processes", processes}, {"applications", Apps({app.pids[0]})}});
  auto object_of = [](pid_t pid) {
    AudioObjectID object = 0;
    ReadProperty(kAudioObjectSystemObject, kAudioHardwarePropertyTranslatePIDToProcessObject,
                 object, kAudioObjectPropertyScopeGlobal, sizeof pid, &pid);
    return object;
  };
  std::vector<AudioObjectID> tree_objects = {object_of(tree.pids[0]), object_of(tree.pids[2])};
  // ExcludedObjects is compared as an exact vector, so the expected numbers have to be in
  // ascending order.
  std::sort(tree_objects.begin(), tree_objects.end());
  EXPECT_EQ(ExcludedObjects(tree.pids[0]), tree_objects);  // no application: only the tree
  EXPECT_EQ(ExcludedObjects(app.pids[0]), std::vector<AudioObjectID>{object_of(app.pids[1])});
  EXPECT_EQ(ApplicationObjects(app.pids[0]), std::vector<AudioObjectID>{object_of(app.pids[1])});
  EXPECT_EQ(ObjectNumbers(tree_objects), tree_objects);

  TheWorld().Apply({{"processListLength", 1025}});
  EXPECT_EQ(StageOf([] { Processes(); }), "process-limit");
  EXPECT_EQ(StageOf([&] { ExcludedObjects(tree.pids[0]); }), "process-limit");
  TheWorld().Apply({{"faults", {{"processList", true}}}});
  EXPECT_EQ(StageOf([] { Processes(); }), "process-list");
  TheWorld().Apply(Json::object());
  EXPECT_TRUE(Processes().empty());
}

TEST(ProcessFunctions, AcceptedFormats) {
  AudioStreamBasicDescription format{};
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  format.mBitsPerChannel = 32;
  format.mChannelsPerFrame = 2;
  format.mSampleRate = 48000;
  EXPECT_TRUE(IsAcceptedFormat(format));
  for (double rate : {16000.0, 192000.0}) {
    format.mSampleRate = rate;
    EXPECT_TRUE(IsAcceptedFormat(format));
  }
  // Just outside either end, a fractional rate, and NaN, for which both range comparisons are
  // false, so it has to be refused explicitly or by the form of the test.
  for (double rate : {15999.0, 192001.0, 44100.5, std::nan("")}) {
    format.mSampleRate = rate;
    EXPECT_FALSE(IsAcceptedFormat(format)) << rate;
  }
  format.mSampleRate = 48000;
  format.mChannelsPerFrame = 3;
  EXPECT_FALSE(IsAcceptedFormat(format));
  format.mChannelsPerFrame = 1;
  format.mFormatFlags = kAudioFormatFlagIsSignedInteger;
  EXPECT_FALSE(IsAcceptedFormat(format));
}

}  // namespace
}  // namespace kestrune::probe
