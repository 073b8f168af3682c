// The world file's "plugins" key: which plug-in bundles the stand-in hosts, and their clients.
//
//   "plugins": [
//     { "bundle": "bin/kestrune-audio-driver.driver",   // absolute, or relative to the world file
//       "bufferFrames": 512,                            // frames per IO cycle (16..8192)
//       "clients": [
//         { "clientId": 1, "pid": 4242, "bundleId": "app.kestrune.host",
//           "plays": { "frequency": 440, "amplitude": 0.5 } },        // or { "wav": "a.wav",
//           "loop": true }
//         { "clientId": 2, "pid": 5151, "bundleId": "com.example.meeting",
//           "reads": true, "record": "heard.wav" },
//         { "clientId": 3, "pid": 6161, "running": false } ] } ]
//
// A client is added with its bundle identifier (none when "bundleId" is missing) and process id
// and, unless "running" is false, starts IO. A rewritten world removes clients no longer
// listed, re-adds clients whose pid, bundle identifier or running flag changed, and applies changes
// to "plays", "reads" and "record" in place.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "kestrune_plugin_host/hosted_plugin.h"

namespace kestrune::platform {

// Applies a world's "plugins" array; "" or a one-line problem. Also the registered handler.
std::string ApplyPluginWorld(const nlohmann::json& plugins, const std::string& world_path);

// The hosted plug-in loaded from `bundle_path` (compared after resolving the path), or null.
std::shared_ptr<HostedPlugin> FindHostedPlugin(const std::string& bundle_path);

}  // namespace kestrune::platform
