// The private sound server itself: it comes up with its devices, the speakers are heard on the
// microphone, and nothing is left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "private_pulse_server.h"

namespace {

using kestrune::testing::ChildProcess;
using kestrune::testing::PrivatePulseServer;
using kestrune::testing::runCommand;

// Whether a process that is not our child is gone: it no longer exists, or is a zombie of init's.
bool Gone(pid_t pid) {
  // The line begins with the pid, the name in parentheses and the state, as in "812 (name) Z". The
  // state is read because signal 0 would still find a zombie.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string number, name, state;
  return !(stat >> number >> name >> state) || state == "Z";
}

TEST(PrivatePulseServer, StartsWithItsDevicesAndStopsWithoutTrace) {
  std::vector<pid_t> pids;
  std::string folder;
  {
    // The inner scope ends the fixture; the pids and the folder are copied out so that they can be
    // checked afterwards.
    PrivatePulseServer server;
    pids = server.pids();
    ASSERT_GT(server.pid(), 0);
    ASSERT_EQ(pids.size(), server.kind() == kestrune::pulse::ServerKind::kPipeWire ? 4u : 1u);
    folder = server.folder();
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    ASSERT_EQ(server.server().rfind("unix:" + folder + "/", 0), 0u) << server.server();

    std::string sinks =
        runCommand({"pactl", "--server=" + server.server(), "list", "short", "sinks"});
    EXPECT_NE(sinks.find("speakers"), std::string::npos) << sinks;
    EXPECT_NE(sinks.find("room"), std::string::npos) << sinks;
    std::string sources =
        runCommand({"pactl", "--server=" + server.server(), "list", "short", "sources"});
    // The short list separates its columns with tabs, so this matches the whole name and not one
    // that merely contains it.
    EXPECT_NE(sources.find("\tmic\t"), std::string::npos) << sources;
    EXPECT_NE(sources.find("1ch 48000Hz"), std::string::npos) << sources;
    std::string info = runCommand({"pactl", "--server=" + server.server(), "info"});
    EXPECT_NE(info.find("Default Sink: speakers"), std::string::npos) << info;
    EXPECT_NE(info.find("Default Source: mic"), std::string::npos) << info;
    // The short list leaves out properties, hence the full one.
    std::string props = runCommand({"pactl", "--server=" + server.server(), "list", "sources"});
    EXPECT_NE(props.find("device.bus = \"pci\""), std::string::npos) << props;
  }
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie still exists, so
  // this holds only if the fixture has reaped its processes too.
  for (pid_t pid : pids) EXPECT_NE(kill(pid, 0), 0) << "process " << pid << " outlived its fixture";
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(PrivatePulseServer, KillEndsTheServerAndItStopsAnswering) {
  PrivatePulseServer server;
  const std::vector<pid_t> pids = server.pids();
  server.kill();
  for (pid_t pid : pids) EXPECT_NE(kill(pid, 0), 0);
  int status = 0;
  runCommand({"pactl", "--server=" + server.server(), "info"}, &status);
  // Either a failure exit from pactl or the -1 of a timed-out command passes. The fixture's
  // destructor then kills a second time, which must do no harm.
  EXPECT_NE(status, 0);
}

TEST(PrivatePulseServer, RestartComesBackOnTheSameSocketWithItsDevices) {
  PrivatePulseServer server;
  const pid_t before = server.pid();
  server.restart();
  // The address is read again below, but the process behind it has to be a new one, with the old
  // one reaped.
  EXPECT_NE(server.pid(), before);
  EXPECT_NE(kill(before, 0), 0);
  const std::string info = runCommand({"pactl", "--server=" + server.server(), "info"});
  EXPECT_NE(info.find("Default Sink: speakers"), std::string::npos) << info;
  EXPECT_NE(info.find("Default Source: mic"), std::string::npos) << info;
}

// A test process that dies without unwinding takes every process of its server with it.
TEST(PrivatePulseServer, TheServerDiesWithACrashedTest) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t test = fork();
  if (test == 0) {
    close(fds[0]);
    // Started inside the forked process, because the server's death signal follows the thread that
    // started it.
    PrivatePulseServer server;
    const std::vector<pid_t> pids = server.pids();
    const size_t count = pids.size();
    // A fixed, zeroed block spares sending a length; at most 255 characters are copied, so the
    // path stays null-terminated.
    char folder[256] = {};
    server.folder().copy(folder, sizeof folder - 1);
    const auto bytes = static_cast<ssize_t>(count * sizeof(pid_t));
    // The reader takes the same three pieces in the same order. With four processes on 64-bit
    // Linux they are 8, 16 and 256 bytes, few enough for the pipe to hold without a reader.
    if (write(fds[1], &count, sizeof count) != sizeof count ||
        write(fds[1], pids.data(), count * sizeof(pid_t)) != bytes ||
        write(fds[1], folder, sizeof folder) != sizeof folder)
      _exit(1);
    raise(SIGKILL);
  }
  // With its own write end closed, the parent reads end of file instead of hanging when the child
  // dies before it has reported.
  close(fds[1]);
  size_t count = 0;
  ASSERT_EQ(read(fds[0], &count, sizeof count), static_cast<ssize_t>(sizeof count));
  // Checked before the count sizes the vector and the next read.
  ASSERT_LE(count, 8u);
  std::vector<pid_t> pids(count);
  char folder[256] = {};
  ASSERT_EQ(read(fds[0], pids.data(), count * sizeof(pid_t)),
            static_cast<ssize_t>(count * sizeof(pid_t)));
  ASSERT_EQ(read(fds[0], folder, sizeof folder), static_cast<ssize_t>(sizeof folder));
  close(fds[0]);
  waitpid(test, nullptr, 0);
  std::filesystem::remove_all(folder);  // no destructor ran
  for (pid_t pid : pids) {
    bool gone = false;
    // The server's processes are not children of this one, so waitpid cannot wait for them. Their
    // end is polled instead, 200 times 10 ms or about two seconds for each.
    for (int i = 0; i < 200 && !(gone = Gone(pid)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone) << "process " << pid << " outlived its test";
  }
}

// A 1 kHz tone played on the speakers comes back on the microphone.
TEST(PrivatePulseServer, WhatPlaysOnTheSpeakersIsHeardOnTheMicrophone) {
  PrivatePulseServer server;
  constexpr int kRate = 48000;
  std::string tone =
      std::filesystem::temp_directory_path() / ("kestrune-tone-" + std::to_string(getpid()));
  {
    // Two seconds of mono sound, 96000 samples, with 48 samples to each period of the tone.
    std::vector<int16_t> samples(kRate * 2);
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<int16_t>(
          16000 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / kRate));
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the player opens it.
    std::ofstream(tone, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * 2));
  }
  const std::vector<std::string> format = {"--format=s16le", "--rate=48000", "--channels=1",
                                           "--raw"};
  // Small fragments: by default the recorder hands over audio only every two seconds.
  std::vector<std::string> record = {
      "pacat", "-r", "--latency-msec=20", "--server=" + server.server(), "-d", "mic"};
  record.insert(record.end(), format.begin(), format.end());
  std::vector<std::string> play = {"pacat", "-p", "--server=" + server.server(), "-d", "speakers"};
  play.insert(play.end(), format.begin(), format.end());

  std::string recording = tone + ".heard";
  {
    ChildProcess recorder(record, {}, recording);
    // The recorder gets time to connect before the tone starts; the pause after the player's exit
    // lets the tail arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ChildProcess player(play, tone);
    EXPECT_EQ(player.wait(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }  // the recorder is stopped here and writes out what it holds
  std::ifstream in(recording, std::ios::binary);
  std::string heard((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(tone);
  std::filesystem::remove(recording);

  // Halving rounds down, so an odd last byte from a recorder stopped midway is dropped.
  std::vector<int16_t> mic(heard.size() / 2);
  std::memcpy(mic.data(), heard.data(), mic.size() * 2);
  // At least half a second, 24000 samples, which also leaves room for the windows of 4800 below.
  ASSERT_GT(mic.size(), static_cast<size_t>(kRate / 2)) << "the recorder got too little";
  // The loudest tenth of a second: its level and its zero crossings (2000 a second for 1 kHz).
  size_t best = 0;
  double bestEnergy = 0;
  // The recording has silence around the tone, so windows of 4800 samples move on by 480 and the
  // one with the most energy is kept.
  for (size_t at = 0; at + kRate / 10 <= mic.size(); at += kRate / 100) {
    double e = 0;
    for (size_t i = at; i < at + kRate / 10; ++i) e += double(mic[i]) * mic[i];
    if (e > bestEnergy) bestEnergy = e, best = at;
  }
  double rms = std::sqrt(bestEnergy / (kRate / 10));
  // A sine's level is its peak divided by the root of two, here about 11314, so the tone must come
  // back at nearly unchanged volume.
  EXPECT_NEAR(rms, 16000 / std::sqrt(2.0), 300);
  int crossings = 0;
  // Starts one past the window's first sample because each step compares a sample with the one
  // before. A tenth of a second holds 100 periods with two sign changes each, hence 200.
  for (size_t i = best + 1; i < best + kRate / 10; ++i)
    crossings += (mic[i - 1] < 0) != (mic[i] < 0);
  EXPECT_NEAR(crossings, 200, 4);
}

}  // namespace
