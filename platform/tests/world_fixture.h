// Test helpers: a world file the machine uses for the test's duration, real child processes to
// name in worlds, and small property readers.
#pragma once

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "machine/machine.h"

namespace kestrune::platform::test {

// Writes `text` as the world file and makes the machine use it; restores the built-in world
// when it goes away.
class WorldFile {
 public:
  explicit WorldFile(const std::string& text) {
    char pattern[] = "/tmp/kestrune-world-XXXXXX";
    dir_ = mkdtemp(pattern);
    path_ = dir_ + "/world.json";
    Write(text);
    testing::UseWorldFile(path_);
  }
  ~WorldFile() {
    testing::UseWorldFile("");
    testing::FlushNotifications();
    std::filesystem::remove_all(dir_);
  }
  WorldFile(const WorldFile&) = delete;
  WorldFile& operator=(const WorldFile&) = delete;

  // Replaces the file atomically, as a test rewriting a running program's world should, and
  // lets the watcher see it at once.
  void Rewrite(const std::string& text) {
    Write(text);
    testing::CheckWorldNow();
  }
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }

 private:
  void Write(const std::string& text) {
    std::string temporary = path_ + ".new";
    std::ofstream(temporary) << text;
    std::filesystem::rename(temporary, path_);
  }
  std::string dir_;
  std::string path_;
};

// A real process that sleeps until it is ended; its id can be named in a world.
class ChildProcess {
 public:
  ChildProcess() {
    pid_ = fork();
    if (pid_ == 0) {
      // Dies with the test, and holds none of its output pipes open.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      pause();
      _exit(0);
    }
  }
  ~ChildProcess() { End(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  pid_t pid() const { return pid_; }
  void End() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

inline AudioObjectPropertyAddress Address(
    AudioObjectPropertySelector selector,
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

template <typename T>
OSStatus Read(AudioObjectID object, AudioObjectPropertySelector selector, T& value,
              AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  AudioObjectPropertyAddress address = Address(selector, scope);
  UInt32 size = sizeof value;
  return AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value);
}

inline std::vector<AudioObjectID> ReadList(
    AudioObjectID object, AudioObjectPropertySelector selector,
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  AudioObjectPropertyAddress address = Address(selector, scope);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size) != noErr) return {};
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (ids.empty()) return ids;
  AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, ids.data());
  ids.resize(size / sizeof(AudioObjectID));
  return ids;
}

inline std::string ReadString(AudioObjectID object, AudioObjectPropertySelector selector) {
  CFStringRef value = nullptr;
  if (Read(object, selector, value) != noErr || value == nullptr) return "<error>";
  std::string text = CFStringGetCStringPtr(value, kCFStringEncodingUTF8);
  CFRelease(value);
  return text;
}

inline AudioObjectID DeviceForUid(const char* uid) {
  CFStringRef text = CFStringCreateWithCString(nullptr, uid, kCFStringEncodingUTF8);
  AudioObjectPropertyAddress address = Address(kAudioHardwarePropertyTranslateUIDToDevice);
  AudioObjectID device = 0;
  UInt32 size = sizeof device;
  OSStatus status = AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof text,
                                               &text, &size, &device);
  CFRelease(text);
  return status == noErr ? device : 0xFFFFFFFF;
}

}  // namespace kestrune::platform::test
