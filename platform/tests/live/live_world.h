// A live world for tests of the live machine through the platform's calls: the world file that
// names a private server, and waiting for what the server's changes bring.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "wait_until.h"
#include "world_fixture.h"

namespace kestrune::platform::test {

using kestrune::testing::WaitUntil;

// Whether the machine answers with a device of this UID.
inline bool Listed(const char* uid) {
  const AudioObjectID device = DeviceForUid(uid);
  return device != kAudioObjectUnknown && device != 0xFFFFFFFF;
}

inline std::string LiveWorld(const std::string& server, const std::string& more = "") {
  return R"({"soundServer": {"pulse": ")" + server + R"("})" + more + "}";
}

// The world file of the live tests. The machine is chosen by the first world the process loads,
// so the file is named in the environment before the first platform call.
class LiveWorldFile {
 public:
  explicit LiveWorldFile(const std::string& server) {
    char pattern[] = "/tmp/kestrune-live-world-XXXXXX";
    dir_ = mkdtemp(pattern);
    path_ = dir_ + "/world.json";
    Write(LiveWorld(server));
    setenv("KESTRUNE_PLATFORM_WORLD", path_.c_str(), 1);
    testing::UseWorldFile(path_);
  }
  ~LiveWorldFile() { std::filesystem::remove_all(dir_); }
  LiveWorldFile(const LiveWorldFile&) = delete;
  LiveWorldFile& operator=(const LiveWorldFile&) = delete;

  // Points the world at another server and lets the watcher load it at once.
  void Use(const std::string& server, const std::string& more = "") {
    Write(LiveWorld(server, more));
    testing::CheckWorldNow();
  }

  // Writes the world file for the watcher's own next pass.
  void Write(const std::string& text) {
    std::ofstream(path_ + ".new") << text;
    std::filesystem::rename(path_ + ".new", path_);
  }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace kestrune::platform::test
