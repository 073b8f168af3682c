/*
 * Plays a WAV file through the hosted device and records what its input stream returns, using two
 * clients that share this process id but differ in client id and bundle identifier. RunLoopback
 * settles the rate, installs both clients in one call, waits for the playback to finish, then
 * waits until the reader has read the tail. Problems found before the clients are installed return
 * at once; a stall after that is only noted, so that the clients are still removed before it is
 * reported.
 */
#include "loopback_session.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <ostream>
#include <thread>

#include "kestrune_plugin_host/client_audio.h"

namespace kestrune::plugin_host_tool {

namespace {

constexpr UInt32 kPlayerId = 1;
constexpr UInt32 kReaderId = 2;
// Only a device that has stopped running IO cycles takes this much longer than the audio.
constexpr std::chrono::seconds kStallLimit{60};

// Returns 0 when the property cannot be read. UseRate then keeps polling, and RunLoopback falls
// back to 48000.
Float64 DeviceRate(platform::HostedPlugin& plugin) {
  const AudioObjectPropertyAddress nsrt{kAudioDevicePropertyNominalSampleRate,
                                        kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  Float64 rate = 0;
  UInt32 size = 0;
  if (plugin.GetPropertyData(plugin.ToHardware(plugin.PluginDevice()), getpid(), nsrt, 0, nullptr,
                             sizeof rate, &size, &rate) != 0) {
    return 0;
  }
  return rate;
}

// Polls `done` every 10 ms until it holds; false when `limit` passes first.
template <typename Done>
bool WaitUntil(std::chrono::steady_clock::duration limit, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The condition is tested before the deadline, so one that already holds succeeds at once, and
    // one that comes true during the last sleep still counts.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Asks the device for the file's rate; the host performs the change on its own thread.
bool UseRate(platform::HostedPlugin& plugin, Float64 rate) {
  const AudioObjectPropertyAddress nsrt{kAudioDevicePropertyNominalSampleRate,
                                        kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  if (plugin.SetPropertyData(plugin.ToHardware(plugin.PluginDevice()), getpid(), nsrt, 0, nullptr,
                             sizeof rate, &rate) != 0) {
    return false;
  }
  // A successful set does not mean the rate is in force yet, so the device is read back until it
  // reports exactly this rate, for up to two seconds.
  return WaitUntil(std::chrono::seconds(2), [&] { return DeviceRate(plugin) == rate; });
}

}  // namespace

std::string RunLoopback(platform::HostedPlugin& plugin, const LoopbackOptions& options,
                        std::ostream& summary) {
  if (plugin.PluginDevice() == 0) return "the plug-in publishes no device";
  double fileRate = 0;
  auto read = platform::ReadStereoWav(options.playPath, &fileRate);
  if (auto* problem = std::get_if<std::string>(&read)) return *problem;
  // Not fatal: the session goes on at whatever rate the device has, which is why the rate is read
  // again below instead of using fileRate.
  if (!UseRate(plugin, fileRate)) {
    summary << "note: the device does not take " << fileRate
            << " Hz; the file plays at the device's rate\n";
  }

  platform::HostedClientSpec player;
  player.client_id = kPlayerId;
  player.pid = getpid();
  player.bundle_id = options.playerBundleId;
  player.plays = platform::PlaySpec{440.0, 0.5, options.playPath, false};
  platform::HostedClientSpec reader;
  reader.client_id = kReaderId;
  reader.pid = getpid();
  reader.bundle_id = options.readerBundleId;
  reader.reads = true;
  reader.record_path = options.recordPath;
  if (std::string problem = plugin.SetClients({player, reader}); !problem.empty()) return problem;

  // Both waits count the device's frames, not wall-clock time, so that a busy machine that
  // delays the IO thread still records the whole file and its tail.
  Float64 deviceRate = DeviceRate(plugin);
  // Written as a negated comparison so that NaN is replaced too, not just zero and negative rates.
  // The value is a divisor below.
  if (!(deviceRate > 0)) deviceRate = 48000.0;
  // Samples are interleaved stereo, so half their count is the frames: 24000 samples at 24000 Hz
  // are 12000 frames, or 500 ms.
  const auto fileLength = std::chrono::milliseconds(std::llround(
      1000.0 * static_cast<double>(std::get<std::vector<float>>(read).size() / 2) / deviceRate));
  std::string stalled;
  std::optional<platform::ReadStats> stats;
  if (!WaitUntil(fileLength + kStallLimit, [&] { return plugin.PlaybackFinished(); })) {
    stalled = "the device stopped running IO cycles before the file was played";
  } else {
    stats = plugin.ClientStats(kReaderId);
    // The target counts from what the reader had when playback ended. With a 300 ms tail at 48000
    // Hz it is 14400 frames more.
    const std::uint64_t wanted =
        (stats ? stats->frames : 0) +
        static_cast<std::uint64_t>(std::llround(options.tailMs * deviceRate / 1000.0));
    if (!WaitUntil(std::chrono::milliseconds(options.tailMs) + kStallLimit, [&] {
          // Each poll refreshes the outer stats, so the summary below reports the count that ended
          // the wait. They have to be taken here, while the reader is still a client.
          stats = plugin.ClientStats(kReaderId);
          return stats && stats->frames >= wanted;
        })) {
      stalled = "the device stopped running IO cycles during the tail";
    }
  }
  // Stops both clients and closes the recording.
  std::vector<std::string> unwritten;
  plugin.SetClients({}, &unwritten);
  // A stall is reported ahead of a recording that could not be written, and either one suppresses
  // the summary.
  if (!stalled.empty()) return stalled;
  if (!unwritten.empty()) return unwritten.front();

  if (stats) {
    summary << "read " << stats->frames << " frames, " << stats->sound_frames
            << " of them not silent, peak " << stats->peak << "; recorded to " << options.recordPath
            << "\n";
  }
  return "";
}

}  // namespace kestrune::plugin_host_tool
