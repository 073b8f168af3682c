#include "loopback_session.h"

#include <unistd.h>

#include <chrono>
#include <ostream>
#include <thread>

#include "plugin_host/client_audio.h"

namespace kestrune::plugin_host_tool {

namespace {

constexpr UInt32 kPlayerId = 1;
constexpr UInt32 kReaderId = 2;

// Asks the device for the file's rate; the host performs the change on its own thread.
bool UseRate(platform::HostedPlugin& plugin, Float64 rate) {
  const AudioObjectID device = plugin.ToHardware(plugin.PluginDevice());
  const AudioObjectPropertyAddress nsrt{kAudioDevicePropertyNominalSampleRate,
                                        kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  if (plugin.SetPropertyData(device, getpid(), nsrt, 0, nullptr, sizeof rate, &rate) != 0) {
    return false;
  }
  for (int attempt = 0; attempt < 200; ++attempt) {
    Float64 current = 0;
    UInt32 size = 0;
    if (plugin.GetPropertyData(device, getpid(), nsrt, 0, nullptr, sizeof current, &size,
                               &current) == 0 &&
        current == rate) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

std::string RunLoopback(platform::HostedPlugin& plugin, const LoopbackOptions& options,
                        std::ostream& summary) {
  if (plugin.PluginDevice() == 0) return "the plug-in publishes no device";
  double fileRate = 0;
  auto read = platform::ReadStereoWav(options.playPath, &fileRate);
  if (auto* problem = std::get_if<std::string>(&read)) return *problem;
  if (!UseRate(plugin, fileRate)) {
    summary << "note: the device does not take " << fileRate
            << " Hz; the file plays at the device's rate\n";
  }

  platform::HostedClientSpec player;
  player.clientId = kPlayerId;
  player.pid = getpid();
  player.bundleId = options.playerBundleId;
  player.plays = platform::PlaySpec{440.0, 0.5, options.playPath, false};
  platform::HostedClientSpec reader;
  reader.clientId = kReaderId;
  reader.pid = getpid();
  reader.bundleId = options.readerBundleId;
  reader.reads = true;
  reader.recordPath = options.recordPath;
  if (std::string problem = plugin.SetClients({player, reader}); !problem.empty()) return problem;

  while (!plugin.PlaybackFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(options.tailMs));
  const auto stats = plugin.ClientStats(kReaderId);
  plugin.SetClients({});  // stops both clients and writes the recording

  if (stats) {
    summary << "read " << stats->frames << " frames, " << stats->soundFrames
            << " of them not silent, peak " << stats->peak << "; recorded to " << options.recordPath
            << "\n";
  }
  return "";
}

}  // namespace kestrune::plugin_host_tool
