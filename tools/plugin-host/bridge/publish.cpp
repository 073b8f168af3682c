/*
 * Hosts a driver bundle and presents its first device on a sound server until SIGTERM or SIGINT
 * arrives or the server goes away. RunPublish sets up the signal handlers, the plug-in, the server
 * session and the published device, in that order. Its loop then wakes on session changes or after
 * 100 ms, turns the source's current recorders into clients of the hosted device, and opens or
 * closes the audio streams to match. The loop also relays the device's outside-reader value as a
 * session property. Session callbacks reach it through the shared Wake, the signal handler through
 * an atomic flag.
 */
#include "publish.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <random>
#include <sstream>

#include "bridge/bridge_audio.h"
#include "bridge/published_device.h"
#include "bridge/recording_clients.h"
#include "kestrune_plugin_host/hosted_plugin.h"
#include "kestrune_plugin_host/world_sound_server.h"
#include "kestrune_pulse/server_control.h"

namespace kestrune::plugin_host_tool {
namespace {

using namespace std::chrono_literals;
using platform::HostedClientSpec;
using platform::HostedPlugin;
namespace live = platform::live;

constexpr AudioObjectPropertySelector kOutsideReader = KESTRUNE_FOURCC('k', 't', 'i', 'n');
constexpr const char* kBridgeBundleId = "app.kestrune.plugin-host";

std::atomic<bool> stop_requested{false};
// A signal handler may touch an atomic only if it is lock-free; a lock could already be held by
// the interrupted thread.
static_assert(std::atomic<bool>::is_always_lock_free);

void RequestStop(int) {
  stop_requested.store(true, std::memory_order_relaxed);
}

// Yields "" when the read fails, the value is null, or its UTF-8 form does not fit 256 bytes with
// the terminator.
std::string StringProperty(HostedPlugin& plugin, AudioObjectID device,
                           AudioObjectPropertySelector selector) {
  const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  CFStringRef value = nullptr;
  UInt32 size = 0;
  if (plugin.GetPropertyData(device, getpid(), address, 0, nullptr, sizeof value, &size, &value) !=
          0 ||
      value == nullptr)
    return "";
  char text[256] = {};
  const bool converted = CFStringGetCString(value, text, sizeof text, kCFStringEncodingUTF8);
  // The reference returned by the read is ours to release, whether or not the conversion worked.
  CFRelease(value);
  return converted ? text : "";
}

// The device's outside-reader property as the driver answers a caller that is none of its
// clients.
UInt32 OutsideReader(HostedPlugin& plugin, AudioObjectID device) {
  const AudioObjectPropertyAddress address{kOutsideReader, kAudioObjectPropertyScopeInput,
                                           kAudioObjectPropertyElementMain};
  UInt32 value = 0;
  UInt32 size = 0;
  // Process 0 rather than getpid(), because the loop registers this very process as the writing
  // client.
  if (plugin.GetPropertyData(device, 0, address, 0, nullptr, sizeof value, &size, &value) != 0)
    return 0;
  // Folded to 0 or 1 so that the loop's comparison sees a change only when the value turns zero or
  // nonzero.
  return value != 0 ? 1 : 0;
}

std::string NewToken() {
  std::random_device random;
  std::ostringstream token;
  // The process id goes out before std::hex and so stays decimal: process 4242 with draws 0xab and
  // 0x1 gives "4242-ab1".
  token << getpid() << '-' << std::hex << random() << random();
  return token.str();
}

// The session's changes and its end, as the bridge's loop waits for them.
struct Wake {
  std::mutex mutex;
  std::condition_variable changed;
  // Stays set until a Wait consumes it, so a change that arrives between two waits ends the next
  // one at once.
  bool pending = false;
  // Never cleared: once the server is gone, every later Wait reports it.
  std::string gone;
  void Notify(const std::string& reason = "") {
    {
      std::lock_guard lock(mutex);
      pending = true;
      if (!reason.empty()) gone = reason;
    }
    changed.notify_all();
  }
  // Waits until a change or the timeout; the reason the server went away, else "".
  std::string Wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, timeout, [&] { return pending; });
    pending = false;
    return gone;
  }
};

}  // namespace

// Returns 0 after a requested stop and 1 after a failure, with the problem written to `err`.
int RunPublish(const std::string& bundle, std::ostream& out, std::ostream& err) {
  const auto fail = [&](const std::string& problem) {
    err << "kestrune-plugin-host: " << problem << "\n";
    return 1;
  };
  // The live world's server, "" for libpulse's own choice.
  auto world_server = platform::ReadWorldSoundServer();
  if (auto* unread = std::get_if<std::string>(&world_server)) return fail(*unread);
  const std::string server = std::get<platform::WorldSoundServer>(world_server).server;
  std::string problem;

  // Signals only set a flag; the loop below notices it within its wait.
  struct sigaction action {};
  // Installed before the slow setup, so a signal during it is remembered and the loop is never
  // entered.
  action.sa_handler = RequestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  // The device's IO in 20 ms cycles at the driver's rate: two of the server's stream cycles
  // each, and half the wake-ups of 10 ms ones.
  auto loaded = HostedPlugin::Load(bundle, 960);
  if (auto* text = std::get_if<std::string>(&loaded)) return fail(*text);
  auto plugin = std::get<std::shared_ptr<HostedPlugin>>(std::move(loaded));
  if (plugin->Devices().empty()) return fail("the plug-in publishes no device");
  const AudioObjectID device = plugin->Devices().front().id;
  const std::string uid = plugin->Devices().front().uid;
  const std::string name = StringProperty(*plugin, device, kAudioObjectPropertyName);
  constexpr uint32_t kRate = 48000;

  // Shared with the session's callbacks, so it lives as long as either side can use it.
  auto wake = std::make_shared<Wake>();
  live::Session::Callbacks callbacks;
  callbacks.changed = [wake](unsigned) { wake->Notify(); };
  callbacks.gone = [wake](const std::string& reason) { wake->Notify(reason); };
  std::unique_ptr<live::Session> session =
      live::Session::Connect(server, 5s, std::move(callbacks), problem);
  if (!session) return fail(problem);

  const std::string token = NewToken();
  const std::string relay_key = std::string(live::kRelayedPropertyPrefix) + "ktin";
  UInt32 relayed = 0;
  // The relayed "0" matches the initial `relayed`, so the loop sends an update only once the value
  // differs.
  live::ServerControl::UpdateOwnProperties(*session, {{"application.name", "kestrune-plugin-host"},
                                                      {"application.id", kBridgeBundleId},
                                                      {live::kPublishedByProperty, token},
                                                      {relay_key, "0"}});
  auto published = PublishedDevice::Publish(*session, token, uid, name, kRate, problem);
  if (!published) return fail(problem);
  const PublishedDevice::Names& names = published->names();
  // std::endl flushes, so a parent reading through a pipe sees the report immediately.
  out << "published \"" << name << "\" (" << uid << "): play into the sink " << names.sink
      << ", record from the source " << names.source << std::endl;

  // Between passes, `audio` is set exactly when `clients` is not empty.
  std::unique_ptr<BridgeAudio> audio;
  std::vector<HostedClientSpec> clients;
  int status = 0;
  while (!stop_requested.load(std::memory_order_relaxed)) {
    // The signal handler does not notify `wake`, so this timeout bounds how long a stop request
    // goes unnoticed here.
    if (std::string gone = wake->Wait(100ms); !gone.empty()) {
      status = fail(gone);
      break;
    }
    const live::Snapshot snapshot = session->CurrentSnapshot();
    // Looked up by name on each pass; UINT32_MAX remains when the snapshot lists no such input.
    uint32_t source = UINT32_MAX;
    for (const live::Device& input : snapshot.inputs)
      if (input.name == names.source) source = input.index;
    std::vector<HostedClientSpec> wanted = RecordingClients(snapshot, source);

    // Opened before the clients are set, since their specs carry its sink and source.
    if (!wanted.empty() && !audio) {
      audio = BridgeAudio::Open(*session, names.monitor, names.feed, kRate, problem);
      if (!audio) {
        status = fail(problem);
        break;
      }
    }
    if (!wanted.empty()) {
      // The first recorder's reads become the source's audio; every recorder reads.
      wanted.front().read_sink = audio->Said();
      // Appended after the recorders, and only when there are some: two recorders make a list of
      // three clients.
      HostedClientSpec& writer = wanted.emplace_back();
      writer.client_id = kWriterClientId;
      writer.pid = getpid();
      writer.bundle_id = kBridgeBundleId;
      writer.feed = audio->Heard();
    }
    const auto same = [](const HostedClientSpec& a, const HostedClientSpec& b) {
      return a.client_id == b.client_id && a.pid == b.pid && a.bundle_id == b.bundle_id &&
             a.read_sink == b.read_sink && a.feed == b.feed;
    };
    // Order and length count too; an unchanged list leaves the running clients undisturbed.
    if (!std::equal(wanted.begin(), wanted.end(), clients.begin(), clients.end(), same)) {
      plugin->SetClients(wanted);
      clients = wanted;
      // The clients are withdrawn first, then the streams they used are closed.
      if (clients.empty()) audio.reset();
    }

    if (const UInt32 now = OutsideReader(*plugin, device); now != relayed) {
      live::ServerControl::UpdateOwnProperties(*session, {{relay_key, std::to_string(now)}});
      relayed = now;
    }
  }
  // Both ways out of the loop tear down here, users before what they use: clients, streams, then
  // the published device, while the session still exists.
  plugin->SetClients({});
  audio.reset();
  published.reset();
  return status;
}

}  // namespace kestrune::plugin_host_tool
