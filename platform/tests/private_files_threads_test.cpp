// The stand-in's own files never take descriptors 0 to 9 and are closed on exec.
#include <AudioToolbox/AudioUnit.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libproc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "engine_fixture.h"
#include "world_fixture.h"

namespace kestrune::platform::test {
namespace {

// Descriptors 0 to 9 that lead to a file of the world's folder or to a /proc entry of `child`:
// files the stand-in opened there. (Others may come and go: a sanitizer's runtime reads its own
// /proc entries at the lowest free descriptor.)
std::vector<std::string> LowDescriptorsOfTheStandIn(const std::string& dir, pid_t child) {
  std::vector<std::string> found;
  const std::string proc = "/proc/" + std::to_string(child) + "/";
  for (int fd = 0; fd < 10; ++fd) {
    std::error_code error;
    std::string target =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
    if (error) continue;
    if (target.rfind(dir, 0) == 0 || target.rfind(proc, 0) == 0)
      found.push_back(std::to_string(fd) + " -> " + target);
  }
  return found;
}

// Every open descriptor on a file in `dir`, with whether it is closed on exec.
std::vector<std::pair<int, bool>> DescriptorsInto(const std::string& dir) {
  std::vector<std::pair<int, bool>> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code link_error;
    std::string target = std::filesystem::read_symlink(entry.path(), link_error).string();
    if (link_error || target.rfind(dir, 0) != 0) continue;
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = fcntl(fd, F_GETFD);
    if (flags != -1) found.emplace_back(fd, (flags & FD_CLOEXEC) != 0);
  }
  return found;
}

// The stand-in opens a file wherever the system puts it and moves it above descriptor 9 at once,
// so a scan running beside it may catch a file in between. What is still low a moment later
// stayed there.
template <typename Scan>
auto Lasting(Scan scan) {
  auto first = scan();
  if (first.empty()) return first;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto second = scan();
  decltype(first) lasting;
  for (const auto& entry : first)
    if (std::find(second.begin(), second.end(), entry) != second.end()) lasting.push_back(entry);
  return lasting;
}

OSStatus Silent(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                AudioBufferList*, const AudioTimeStamp*, void*) {
  return noErr;
}

TEST(PrivateFiles, AWorldWithSignalsAndRecordingsLeavesDescriptorsZeroToNineAlone) {
  ChildProcess player;
  WorldFile world("{}");
  WriteWav(world.dir() + "/voice.wav", Tone(48000, 300, 0.3), 48000);
  WriteWav(world.dir() + "/room.wav", {1.0f, 0.5f}, 48000);
  world.Rewrite(R"({"devices": [
      {"uid": "mic", "input": {"channels": 1},
       "signal": {"type": "wav", "path": "voice.wav"},
       "echo": {"from": "speakers", "delayMs": 10, "gain": 0.5, "room": "room.wav"}},
      {"uid": "speakers", "output": {}, "record": "played.wav"}],
      "processes": [{"pid": )" +
                std::to_string(player.pid()) +
                R"(, "plays": {"type": "wav", "path": "voice.wav"}}]})");
  AudioDeviceID mic = DeviceForUid("mic");
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(mic, Silent, nullptr, &proc), noErr);
  ASSERT_EQ(AudioDeviceStart(mic, proc), noErr);
  TapRecorder heard;
  WiredEngine wired;
  ASSERT_EQ(wired.engine.GetInputNode()->InstallTap(0, 480, nullptr, heard.Block()), noErr);
  wired.players[0]->ScheduleBuffer(BufferOf(Tone(4800, 300, 0.3)),
                                   PlayerCompletionType::kDataPlayedBack, nullptr);
  wired.players[0]->Play();
  ASSERT_EQ(wired.engine.Start(), noErr);

  // While it all runs (and the world is read again, and process records come from /proc), the
  // low descriptors stay as they were and every file of the world is closed on exec.
  bool recording_seen = false;
  for (int i = 0; i < 50; ++i) {
    world.Rewrite(R"({"devices": [
        {"uid": "mic", "input": {"channels": 1},
         "signal": {"type": "wav", "path": "voice.wav", "loop": )" +
                  std::string(i % 2 ? "true" : "false") + R"(},
         "echo": {"from": "speakers", "delayMs": 10, "gain": 0.5, "room": "room.wav"}},
        {"uid": "speakers", "output": {}, "record": "played.wav"}],
        "processes": [{"pid": )" +
                  std::to_string(player.pid()) +
                  R"(, "plays": {"type": "wav", "path": "voice.wav"}}]})");
    proc_bsdinfo info{};
    proc_pidinfo(player.pid(), PROC_PIDTBSDINFO, 0, &info, sizeof info);
    EXPECT_EQ(Lasting([&] { return LowDescriptorsOfTheStandIn(world.dir(), player.pid()); }),
              std::vector<std::string>{})
        << "round " << i;
    for (auto [fd, cloexec] : DescriptorsInto(world.dir())) {
      EXPECT_TRUE(cloexec) << fd;
      recording_seen = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  EXPECT_TRUE(recording_seen) << "the recording stays open while the device runs";
  wired.engine.Stop();
  AudioDeviceStop(mic, proc);
  AudioDeviceDestroyIOProcID(mic, proc);
  EXPECT_GT(heard.Count(), 0u);
  EXPECT_FALSE(ReadWav(world.dir() + "/played.wav").empty());
  EXPECT_EQ(LowDescriptorsOfTheStandIn(world.dir(), player.pid()), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrune::platform::test
