// `bash scripts/demo` from a fresh clone: the targets it builds must bring every program the demo
// runs, on real sound too (the helpers, the driver bundle, the plug-in host that publishes the
// virtual microphone). A fresh build folder is configured and Ninja lists every command that
// building those targets runs (nothing is compiled), so the test takes seconds. The targets'
// dependencies are CMake's, the same whatever the generator.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The words of the script's `targets=(...)` line.
std::vector<std::string> ScriptTargets(const std::string& script) {
  std::smatch match;
  if (!std::regex_search(script, match, std::regex(R"(\ntargets=\(([^)]*)\))"))) return {};
  std::istringstream words(match[1].str());
  return {std::istream_iterator<std::string>(words), {}};
}

TEST(DemoScript, BuildsEveryProgramTheLiveDemoRunsFromAFreshBuildFolder) {
  const std::string script = ReadAll(fs::path(KESTRUNE_SOURCE_DIR) / "scripts/demo");
  const std::vector<std::string> targets = ScriptTargets(script);
  ASSERT_FALSE(targets.empty()) << script;
  // The script builds exactly that list.
  EXPECT_NE(script.find("--target \"${targets[@]}\""), std::string::npos) << script;

  std::string fresh = (fs::temp_directory_path() / "demo-script-XXXXXX").string();
  ASSERT_NE(mkdtemp(fresh.data()), nullptr);
  const std::string log = fresh + ".log";
  std::string build = "ninja -C '" + fresh + "' -t commands";
  for (const std::string& target : targets) build += " " + target;
  const std::string command = "cmake -G Ninja -S '" KESTRUNE_SOURCE_DIR "' -B '" + fresh +
                              "' -DCMAKE_BUILD_TYPE=Release >'" + log + "' 2>&1 && " + build +
                              " >'" + log + "' 2>&1";
  const int status = std::system(command.c_str());
  const std::string plan = ReadAll(log);
  fs::remove_all(fresh);
  fs::remove(log);
  ASSERT_EQ(status, 0) << plan;
  // Among the commands, the link of each program ("... -o bin/kestrune-plugin-host ...").
  for (const char* program :
       {"kestrune-demo", "kestrune-voice-audio", "kestrune-aec-probe", "kestrune-plugin-host",
        "kestrune-audio-driver.driver/Contents/MacOS/kestrune-audio-driver", "libkestrune-aec.so",
        "libkestrune-platform.so"})
    EXPECT_TRUE(std::regex_search(plan, std::regex(std::string(R"(-o \S*bin/)") + program + "\\b")))
        << program << " would not be built:\n"
        << plan;
}

}  // namespace
