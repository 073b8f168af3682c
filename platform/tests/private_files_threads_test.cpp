// The stand-in's own files never take descriptors 0 to 9 and are closed on exec.
#include <AudioToolbox/AudioUnit.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libproc.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "engine_fixture.h"
#include "world_fixture.h"

namespace kestrune::platform::test {
namespace {

std::vector<bool> LowDescriptors() {
  std::vector<bool> open(10);
  for (int fd = 0; fd < 10; ++fd) open[fd] = fcntl(fd, F_GETFD) != -1;
  return open;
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

OSStatus Silent(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                AudioBufferList*, const AudioTimeStamp*, void*) {
  return noErr;
}

TEST(PrivateFiles, AWorldWithSignalsAndRecordingsLeavesDescriptorsZeroToNineAlone) {
  const std::vector<bool> before = LowDescriptors();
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
  WiredEngine wired;
  TapRecorder heard;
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
    ASSERT_EQ(LowDescriptors(), before) << "round " << i;
    for (auto [fd, cloexec] : DescriptorsInto(world.dir())) {
      EXPECT_GE(fd, 10);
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
  EXPECT_EQ(LowDescriptors(), before);
}

}  // namespace
}  // namespace kestrune::platform::test
