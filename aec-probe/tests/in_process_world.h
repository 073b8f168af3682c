// A world for the machine inside a test program (not a probe started as a child process).
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace kestrune::probe::test {

// The machine of this test program reads its world from this file (named before the first
// platform call) and notices rewrites within about 20 ms.
class Machine {
 public:
  Machine() {
    char pattern[] = "/tmp/kestrune-probe-world-XXXXXX";
    dir_ = mkdtemp(pattern);
    path_ = dir_ + "/world.json";
    Write({{"devices",
            {{{"uid", "a"}, {"output", nlohmann::json::object()}},
             {{"uid", "b"}, {"output", nlohmann::json::object()}}}},
           {"defaultOutput", "a"}});
    setenv("KESTRUNE_PLATFORM_WORLD", path_.c_str(), 1);
  }
  ~Machine() { std::filesystem::remove_all(dir_); }
  void Write(const nlohmann::json& world) {
    std::ofstream(path_ + ".new") << world.dump();
    std::filesystem::rename(path_ + ".new", path_);
  }
  // Writes, then gives the machine's watcher time to take the change.
  void Apply(const nlohmann::json& world) {
    Write(world);
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
  }

 private:
  std::string dir_, path_;
};
inline Machine& TheWorld() {
  static Machine machine;
  return machine;
}

}  // namespace kestrune::probe::test
