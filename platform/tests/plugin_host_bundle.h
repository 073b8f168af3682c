// Where the tests find the driver bundle built beside them, and a scratch folder per test.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kestrune::platform::test {

// <bin>/kestrune-audio-driver.driver, next to the test executable.
inline std::string DriverBundlePath() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() /
          "kestrune-audio-driver.driver")
      .string();
}

// A fresh folder removed at the end of the test.
class ScratchFolder {
 public:
  ScratchFolder() {
    char pattern[] = "/tmp/kestrune-plugin-host-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~ScratchFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& Path() const { return path_; }
  std::string Write(const std::string& name, const std::string& text) const {
    const auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace kestrune::platform::test
