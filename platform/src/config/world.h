// The world file, read: the settings the watcher holds for every machine, the fault switches, the
// plug-in host's part, and the description of the one machine it asks for. Plain values: a parsed
// World never changes; a changed file yields a new World. Only the parser sees JSON.
#pragma once

#include <CoreAudio/AudioHardware.h>

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "live/live_world.h"
#include "machine/world_settings.h"
#include "process/host_clock.h"
#include "simulated/simulated_world.h"

namespace kestrune::platform {

// The machine of every world without "soundServer".
inline constexpr const char* kSimulatedMachine = "simulated";
// The machine of a world with "soundServer": bound to a real sound server (live/live_machine.h).
inline constexpr const char* kLiveMachine = "live";

struct World {
  std::string path;  // "" for the built-in world
  std::vector<ApplicationSpec> applications;
  MicrophonePermission microphone = MicrophonePermission::kAuthorized;
  std::optional<OsVersion> os_version;  // none: process information unavailable
  UInt32 run_loop_hold_ms = 0;          // each main run loop pass is held this long
  // What the host clock counts in; it takes this once, from the first world (host_clock.h).
  std::optional<HostTimeBase> host_time_base;
  std::map<std::string, OSStatus> call_faults;
  // The "plugins" array, uninterpreted (never null: an empty array when the key is missing).
  bool has_plugins = false;
  std::shared_ptr<const nlohmann::json> plugins;
  // The machine the world asks for, described.
  std::variant<SimulatedWorld, LiveWorld> machine;

  // kSimulatedMachine or kLiveMachine.
  const char* Machine() const;
  // The fault for a named call, if switched on.
  std::optional<OSStatus> CallFault(const std::string& name) const;
};

// How deep a world file may nest objects and arrays; real worlds stay under ten levels.
inline constexpr int kMaxWorldDepth = 100;

// Parses a world file's text; it reads no other file (the machine made for it loads what its part
// names, see WorldSubscriber::LoadFiles). On failure returns the problem as one line (without the
// path), with any text quoted from the file escaped.
std::variant<World, std::string> ParseWorld(const std::string& text, const std::string& path);

// The world that serves when no file is named: one built-in microphone, one built-in output,
// permission granted, an OS version new enough for every mode.
World DefaultWorld();

}  // namespace kestrune::platform
