// The sound server a world file names, as a program bridging a hosted plug-in reads it: the
// server string, or the one-line problem of a world it cannot use.
#include "kestrune_plugin_host/world_sound_server.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace kestrune::platform {
namespace {

class WorldSoundServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-world-server-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    unsetenv("KESTRUNE_PLATFORM_WORLD");
    std::filesystem::remove_all(dir_);
  }
  // Names a world file holding `text` (none written when `text` is empty).
  std::string NameWorld(const std::string& text) {
    const std::string path = dir_ + "/world.json";
    if (!text.empty()) std::ofstream(path) << text;
    setenv("KESTRUNE_PLATFORM_WORLD", path.c_str(), 1);
    return path;
  }
  std::string dir_;
};

TEST_F(WorldSoundServerTest, NoWorldFileLeavesTheChoiceToLibpulse) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value == nullptr)
      unsetenv("KESTRUNE_PLATFORM_WORLD");
    else
      setenv("KESTRUNE_PLATFORM_WORLD", value, 1);
    auto read = ReadWorldSoundServer();
    ASSERT_TRUE(std::holds_alternative<WorldSoundServer>(read)) << std::get<std::string>(read);
    EXPECT_EQ(std::get<WorldSoundServer>(read).server, "");
  }
}

TEST_F(WorldSoundServerTest, ALiveWorldGivesItsServer) {
  NameWorld(R"({"soundServer": {"pulse": "unix:/run/elsewhere/native", "program": "pipewire"}})");
  auto read = ReadWorldSoundServer();
  ASSERT_TRUE(std::holds_alternative<WorldSoundServer>(read)) << std::get<std::string>(read);
  EXPECT_EQ(std::get<WorldSoundServer>(read).server, "unix:/run/elsewhere/native");
}

TEST_F(WorldSoundServerTest, AWorldItCannotUseIsOneLine) {
  struct Case {
    const char* text;  // "" writes no file
    const char* problem_after_path;
  };
  const Case cases[] = {
      {"", ""},  // unreadable: "cannot read the world file <path>"
      {R"({"devices": [{"uid": "out", "output": {}}]})", " names no sound server"},
      {R"({"soundServer": {}})", " is malformed: soundServer: missing key \"pulse\""},
      {"{", " is malformed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::filesystem::remove(dir_ + "/world.json");
    const std::string path = NameWorld(c.text);
    auto read = ReadWorldSoundServer();
    ASSERT_TRUE(std::holds_alternative<std::string>(read));
    const std::string& problem = std::get<std::string>(read);
    EXPECT_EQ(problem.find('\n'), std::string::npos);
    const std::string expected = *c.text == '\0' ? "cannot read the world file " + path
                                                 : "the world file " + path + c.problem_after_path;
    EXPECT_EQ(problem.substr(0, expected.size()), expected);
  }
}

}  // namespace
}  // namespace kestrune::platform
