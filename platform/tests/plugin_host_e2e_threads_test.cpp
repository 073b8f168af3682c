// End to end through the hardware calls: a world names the driver bundle; the stand-in hosts
// it; a trusted client plays a tone, an outside client reads it back, and the device's
// outside-reader property answers through a plain AudioObjectGetPropertyData.
#include <CoreAudio/AudioHardware.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "machine/machine.h"
#include "plugin_host_bundle.h"
#include "plugin_world.h"

namespace kestrune::platform {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Writes a world file naming the driver bundle and checks what the public audio calls report while
// its clients come, change and go. In the first two tests UseClients puts the world in force; the
// test then works through a hardware device ID and through the HostedPlugin found by bundle path,
// which supplies read statistics and ID mapping. Effects can show up after a call has returned, so
// WaitFor polls for them and ListenerCount tallies announcements. The first UseClients call of a
// test must pass true, since that names the file. The last test writes no file and gives its
// plug-in lists straight to ApplyPluginWorld.
constexpr AudioObjectPropertySelector kExternalReader = KESTRUNE_FOURCC('k', 't', 'i', 'n');
constexpr UInt32 kPlayer = 1;
constexpr UInt32 kOutsider = 2;

// Counts the listener calls for one address.
struct ListenerCount {
  // Atomic because a listener may be called on another thread than the one polling the total.
  std::atomic<int> calls{0};
  static OSStatus Proc(AudioObjectID, UInt32 count, const AudioObjectPropertyAddress*, void* self) {
    // One call can carry several addresses, so the total grows by their number: a single call with
    // two addresses adds 2.
    static_cast<ListenerCount*>(self)->calls.fetch_add(static_cast<int>(count));
    return 0;
  }
};

// Polls every 5 ms. The condition is tested before the clock, so one that already holds returns at
// once, and it gets a last test after the final sleep.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class PluginHostEndToEnd : public ::testing::Test {
 protected:
  // Only builds the path; the file appears with the first UseClients call.
  void SetUp() override { worldPath_ = scratch_.Path() / "world.json"; }
  // Runs before the fixture's members are destroyed, so the scratch folder still exists during
  // this call.
  void TearDown() override { testing::UseWorldFile(""); }

  // Holds just the identity; tests add "plays" or "reads" to the returned object before passing it
  // on.
  json Client(UInt32 id, int pid, const char* bundleId) {
    return json{{"clientId", id}, {"pid", pid}, {"bundleId", bundleId}};
  }
  // Replaces the whole client list. A client that should stay must be listed again, and one left
  // out is removed.
  void UseClients(const json& clients, bool first = false) {
    const json world = {{"plugins", json::array({{{"bundle", test::DriverBundlePath()},
                                                  {"bufferFrames", 480},
                                                  {"clients", clients}}})}};
    // The file has to be complete on disk before either branch below has it read. Write closes its
    // stream before returning.
    scratch_.Write("world.json", world.dump(2));
    // Later calls keep the same path, so they only ask for a new look at the file.
    if (first) {
      testing::UseWorldFile(worldPath_.string());
    } else {
      testing::CheckWorldNow();
    }
  }
  UInt32 ExternalReader(AudioObjectID device) {
    const AudioObjectPropertyAddress address{kExternalReader, kAudioObjectPropertyScopeInput,
                                             kAudioObjectPropertyElementMain};
    // EXPECT is used throughout this helper because googletest's ASSERT macros need a function
    // returning void.
    EXPECT_TRUE(AudioObjectHasProperty(device, &address));
    // 99 is neither answer the tests wait for, so a call that fills in nothing can't pass for 0 or
    // 1.
    UInt32 value = 99;
    // Goes in as the room available and comes back as the bytes written, checked below to be 4.
    UInt32 size = sizeof value;
    EXPECT_EQ(AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &value), 0);
    EXPECT_EQ(size, 4u);
    return value;
  }

  // Googletest builds a new fixture for each test, so no test meets the world.json of another.
  test::ScratchFolder scratch_;
  std::filesystem::path worldPath_;
};

TEST_F(PluginHostEndToEnd, AnOutsideReaderIsSeenThroughTheHardwareCalls) {
  // Starts without clients, so the property reads 0 and the listeners can be in place before IO
  // begins.
  UseClients(json::array(), true);

  // The device is found by its UID among the machine's devices, as the helpers find it.
  CFStringRef uid = CFSTR("app.kestrune.virtual-mic");
  const AudioObjectPropertyAddress translate{kAudioHardwarePropertyTranslateUIDToDevice,
                                             kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
  AudioObjectID device = 0;
  UInt32 size = sizeof device;
  // The qualifier is the CFStringRef itself, so its size is that of the pointer and not the length
  // of the text.
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &translate, sizeof uid, &uid,
                                       &size, &device),
            0);
  // A UID that matches no device can still give status 0, so the ID needs its own check.
  ASSERT_NE(device, kAudioObjectUnknown);
  const AudioObjectPropertyAddress transport{kAudioDevicePropertyTransportType,
                                             kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
  UInt32 transportType = 0;
  // Set again because the previous call wrote to it.
  size = sizeof transportType;
  ASSERT_EQ(AudioObjectGetPropertyData(device, &transport, 0, nullptr, &size, &transportType), 0);
  EXPECT_EQ(transportType, kAudioDeviceTransportTypeVirtual);
  EXPECT_EQ(ExternalReader(device), 0u);

  ListenerCount running;
  ListenerCount externalReader;
  const AudioObjectPropertyAddress goin{kAudioDevicePropertyDeviceIsRunning,
                                        kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  const AudioObjectPropertyAddress ktin{kExternalReader, kAudioObjectPropertyScopeInput,
                                        kAudioObjectPropertyElementMain};
  // Both listeners go in before any client exists; added later, they could miss the start of IO.
  ASSERT_EQ(AudioObjectAddPropertyListener(device, &goin, ListenerCount::Proc, &running), 0);
  ASSERT_EQ(AudioObjectAddPropertyListener(device, &ktin, ListenerCount::Proc, &externalReader), 0);

  // A trusted client plays a tone; an outside client reads it back.
  json player = Client(kPlayer, 40001, "app.kestrune.host");
  player["plays"] = {{"frequency", 440}, {"amplitude", 0.3}};
  json outsider = Client(kOutsider, 40002, "com.example.meeting");
  outsider["reads"] = true;
  UseClients(json::array({player, outsider}));
  EXPECT_TRUE(WaitFor([&] { return running.calls.load() >= 1; }));

  const auto plugin = FindHostedPlugin(test::DriverBundlePath());
  ASSERT_NE(plugin, nullptr);
  // The statistics are optional, so they are tested before use. 4800 frames is ten times the
  // bufferFrames of 480, enough for the tone's peak to show. ASSERT guards the dereference that
  // follows.
  ASSERT_TRUE(WaitFor([&] {
    const auto stats = plugin->ClientStats(kOutsider);
    return stats && stats->sound_frames >= 4800;
  }));
  // Accepts about 0.29 to 0.31, as samples need not land exactly on the crest of the wave.
  EXPECT_NEAR(plugin->ClientStats(kOutsider)->peak, 0.3f, 0.01f);
  EXPECT_TRUE(WaitFor([&] { return ExternalReader(device) == 1; }));

  // The outside client keeps IO running but stops reading: half a second later it is gone.
  // The clock starts before the world changes, as the last read may come at any point of that
  // change (a busy machine can make the change itself take longer than 100 ms).
  outsider["reads"] = false;
  const auto stopping = Clock::now();
  UseClients(json::array({player, outsider}));
  ASSERT_TRUE(WaitFor([&] { return ExternalReader(device) == 0; }));
  // The 100 ms below the half second allow for a last read made shortly before the clock started:
  // one 20 ms earlier would give about 480 ms here.
  EXPECT_GE(Clock::now() - stopping, std::chrono::milliseconds(400));

  // Removing it clears the pending mark, which is announced to the listeners.
  const int announcedBefore = externalReader.calls.load();
  UseClients(json::array({player}));
  EXPECT_TRUE(WaitFor([&] { return externalReader.calls.load() > announcedBefore; }));

  // The counters are locals passed by address, so the listeners come off before they go out of
  // scope. Removal takes the same address, function and data pointer as adding.
  EXPECT_EQ(AudioObjectRemovePropertyListener(device, &goin, ListenerCount::Proc, &running), 0);
  EXPECT_EQ(AudioObjectRemovePropertyListener(device, &ktin, ListenerCount::Proc, &externalReader),
            0);
}

TEST_F(PluginHostEndToEnd, ARateSetThroughTheHardwareCallsIsPerformedByTheHost) {
  UseClients(json::array({Client(kPlayer, 40001, "app.kestrune.host")}), true);
  const auto plugin = FindHostedPlugin(test::DriverBundlePath());
  ASSERT_NE(plugin, nullptr);
  // PluginDevice answers in the plug-in's own numbering, which the hardware calls don't accept, so
  // it is converted first.
  const AudioObjectID device = plugin->ToHardware(plugin->PluginDevice());
  const AudioObjectPropertyAddress nsrt{kAudioDevicePropertyNominalSampleRate,
                                        kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  ListenerCount rateChanges;
  ASSERT_EQ(AudioObjectAddPropertyListener(device, &nsrt, ListenerCount::Proc, &rateChanges), 0);
  const Float64 rate = 16000.0;
  ASSERT_EQ(AudioObjectSetPropertyData(device, &nsrt, 0, nullptr, sizeof rate, &rate), 0);
  // The set call returning 0 means the request was taken, not that the rate has changed. Reading
  // before the announcement could still give the old rate.
  EXPECT_TRUE(WaitFor([&] { return rateChanges.calls.load() >= 1; }));
  Float64 current = 0;
  UInt32 size = sizeof current;
  ASSERT_EQ(AudioObjectGetPropertyData(device, &nsrt, 0, nullptr, &size, &current), 0);
  EXPECT_EQ(current, 16000.0);
  EXPECT_EQ(AudioObjectRemovePropertyListener(device, &nsrt, ListenerCount::Proc, &rateChanges), 0);
}

TEST_F(PluginHostEndToEnd, AWorldNamingABadBundleOrClientIsMalformed) {
  struct Case {
    json plugins;
    std::string expected;
  };
  // Each entry has one mistake, so the expected words can come from that check alone. In the
  // "listed twice" entry the pids differ (1 and 2), which shows that clientId by itself must be
  // unique.
  const Case cases[] = {
      {json::array({{{"bundle", "/nonexistent.driver"}}}), "cannot read"},
      {json::array({{{"bundle", 7}}}), "plugins[0].bundle"},
      {json::array({{{"bundle", test::DriverBundlePath()}, {"extra", 1}}}), "unknown key"},
      {json::array({{{"bundle", test::DriverBundlePath()}, {"bufferFrames", 4}}}), "bufferFrames"},
      {json::array({{{"bundle", test::DriverBundlePath()},
                     {"clients", json::array({{{"clientId", 0}, {"pid", 1}}})}}}),
       "clients[0].clientId"},
      {json::array({{{"bundle", test::DriverBundlePath()},
                     {"clients", json::array({{{"clientId", 1}, {"pid", 1}},
                                              {{"clientId", 1}, {"pid", 2}}})}}}),
       "listed twice"},
      {json::array(
           {{{"bundle", test::DriverBundlePath()},
             {"clients",
              json::array({{{"clientId", 1}, {"pid", 1}, {"plays", {{"amplitude", 2}}}}})}}}),
       "amplitude"},
      {json::array({{{"bundle", test::DriverBundlePath()},
                     {"clients", json::array({{{"clientId", 1},
                                               {"pid", 1},
                                               {"plays", {{"wav", "/missing.wav"}}}}})}}}),
       "missing.wav"},
      {json::array({{{"bundle", test::DriverBundlePath()},
                     {"clients", json::array({{{"clientId", 1},
                                               {"pid", 1},
                                               {"reads", true},
                                               {"record", "/nonexistent/folder/heard.wav"}}})}}}),
       "cannot write /nonexistent/folder/heard.wav"},
  };
  for (const Case& c : cases) {
    const std::string problem = ApplyPluginWorld(c.plugins, worldPath_.string());
    // An accepted list returns an empty string, in which no expected text is found, so wrongly
    // accepting a case fails here too.
    EXPECT_NE(problem.find(c.expected), std::string::npos) << c.plugins << " -> " << problem;
  }
  // An empty list is valid and leaves nothing hosted, even after cases above that named a loadable
  // bundle.
  EXPECT_EQ(ApplyPluginWorld(json::array(), ""), "");
  EXPECT_EQ(FindHostedPlugin(test::DriverBundlePath()), nullptr);
}

}  // namespace
}  // namespace kestrune::platform
