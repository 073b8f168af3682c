/*
 * Turns the fields of a DemoWorld into the JSON file that describes the machine to the helpers.
 * Each call builds the whole document from the current fields and replaces the old file, so a
 * caller changes the world by setting a field and calling Write again. A live world holds only the
 * sound server; a simulated one lists devices, applications, processes and the plug-in's clients.
 */
#include "demo_world.h"

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace kestrune::demo {

using nlohmann::json;

namespace {

void WriteAtomically(const std::string& path, const json& world) {
  const std::string temporary = path + ".new";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rename. A named stream still open there could expose a partly written world.
  std::ofstream(temporary) << world.dump(2);
  if (std::rename(temporary.c_str(), path.c_str()) != 0)
    throw std::runtime_error("cannot write " + path);
}

}  // namespace

void DemoWorld::Write() const {
  // What counts is whether the optional is set, not what its string holds. The other fields are
  // ignored in this case.
  if (sound_server) {
    WriteAtomically(path(), {{"soundServer", {{"pulse", *sound_server}}}});
    return;
  }
  json clients = json::array({{{"clientId", 1},
                               {"pid", host_pid},
                               {"bundleId", "app.kestrune.host"},
                               {"plays", {{"frequency", 440}, {"amplitude", 0.2}}}}});
  if (outside_reader)
    clients.push_back(
        {{"clientId", 2}, {"pid", host_pid}, {"bundleId", "com.example.meeting"}, {"reads", true}});
  json world = {
      {"devices",
       json::array({{{"uid", "speakers"},
                     {"name", "Speakers"},
                     {"output", {{"channels", 2}}},
                     {"record", "speakers.wav"}},
                    {{"uid", "mic"},
                     {"name", "Desk Microphone"},
                     {"input", {{"channels", 1}}},
                     {"signal", {{"type", "wav"}, {"path", "talker.wav"}, {"loop", true}}},
                     {"echo", {{"from", "speakers"}, {"delayMs", 40}, {"gain", 0.5}}}}})},
      {"defaultInput", "mic"},
      {"defaultOutput", "speakers"},
      {"applications", json::array({{{"pid", host_pid},
                                     {"name", "Kestrune"},
                                     {"policy", "regular"},
                                     {"bundleId", "app.kestrune.host"}}})},
      {"processes", json::array()},
      {"plugins", json::array({{{"bundle", driver_bundle}, {"clients", clients}}})},
  };
  // With player_pid at 0 the process list stays empty, so the host's 1 kHz sound comes and goes
  // together with the music player.
  if (player_pid > 0) {
    world["applications"].push_back({{"pid", player_pid},
                                     {"name", "Music Player"},
                                     {"policy", "regular"},
                                     {"bundleId", "com.example.music"}});
    world["processes"].push_back(
        {{"pid", player_pid},
         {"bundleId", "com.example.music"},
         {"plays", {{"type", "wav"}, {"path", "music.wav"}, {"loop", true}}}});
    // The host's own sound on the same output: what a default-output capture must leave out.
    world["processes"].push_back(
        {{"pid", host_pid},
         {"bundleId", "app.kestrune.host"},
         {"plays", {{"type", "sine"}, {"frequency", 1000}, {"amplitude", 0.3}}}});
  }
  WriteAtomically(path(), world);
}

}  // namespace kestrune::demo
