// A loopback session: one client plays a WAV file into the device's output stream while another
// reads the input stream into a WAV file.
#pragma once

#include <string>

#include "kestrune_plugin_host/hosted_plugin.h"

namespace kestrune::plugin_host_tool {

struct LoopbackOptions {
  std::string playPath;
  std::string recordPath;
  std::string playerBundleId = "app.kestrune.plugin-host";
  std::string readerBundleId = "com.example.recorder";
  unsigned tailMs = 300;  // of the device's time, read after the file has been played
};

// Runs the session; returns "" or the problem. Prints a summary to `summary`.
std::string RunLoopback(platform::HostedPlugin& plugin, const LoopbackOptions& options,
                        std::ostream& summary);

}  // namespace kestrune::plugin_host_tool
