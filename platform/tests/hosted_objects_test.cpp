// The object provider seam: hosted devices join the hardware object space, property calls reach
// their provider with the caller's process id, and the world's "plugins" key reaches its handler.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "fake_provider.h"
#include "world_fixture.h"

namespace kestrune::platform::test {
namespace {

// File-scope and atomic because CountChange ignores its user-data argument and runs on the
// notification thread, while the test reads the total from its own thread.
std::atomic<int> changes{0};
OSStatus CountChange(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void*) {
  changes++;
  return noErr;
}

TEST(HostedObjects, ProviderDevicesJoinTheHardwareObjectSpace) {
  WorldFile world(R"({"devices": [{"uid": "out", "output": {}}]})");
  auto provider = std::make_shared<FakeProvider>();
  EXPECT_NE(provider->device(), DeviceForUid("out"));  // reserved ids never collide
  AddProvider(provider);

  std::vector<AudioObjectID> devices =
      ReadList(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  // The world's own device is listed first and the hosted one after it, so index 1 must be the
  // provider's.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1], provider->device());
  EXPECT_EQ(DeviceForUid("hosted-mic"), provider->device());

  AudioObjectPropertyAddress custom = Address(kCustom, kAudioObjectPropertyScopeInput);
  EXPECT_TRUE(AudioObjectHasProperty(provider->device(), &custom));
  UInt32 value = 1;
  ASSERT_EQ(AudioObjectSetPropertyData(provider->device(), &custom, 0, nullptr, 4, &value), noErr);
  EXPECT_EQ(provider->last_client.load(), getpid());
  // Starts at 0, so the expected 1 can only come from the provider handing back the value just
  // set.
  UInt32 read = 0;
  EXPECT_EQ(Read(provider->device(), kCustom, read, kAudioObjectPropertyScopeInput), noErr);
  EXPECT_EQ(read, 1u);

  // Hosted property changes reach listeners on the notification thread.
  ASSERT_EQ(AudioObjectAddPropertyListener(provider->device(), &custom, CountChange, nullptr),
            noErr);
  NotifyPropertiesChanged(provider->device(), {custom});
  // Delivery happens on another thread, so the queue is drained before counting; without this the
  // count could still be 0.
  testing::FlushNotifications();
  EXPECT_EQ(changes.load(), 1);
  EXPECT_EQ(AudioObjectRemovePropertyListener(provider->device(), &custom, CountChange, nullptr),
            noErr);

  // The local shared_ptr keeps the provider alive after removal, so its old id can still be asked
  // for: the uid no longer resolves, and the id itself is refused as a bad object.
  RemoveProvider(provider.get());
  EXPECT_EQ(DeviceForUid("hosted-mic"), 0u);
  EXPECT_EQ(Read(provider->device(), kCustom, read, kAudioObjectPropertyScopeInput),
            kAudioHardwareBadObjectError);
}

TEST(HostedObjects, PluginsKeyGoesToItsHandler) {
  SetPluginWorldHandler(nullptr);
  ::testing::internal::CaptureStderr();
  {
    // With no handler set, a world that names plug-ins does not come up: the property read fails
    // and the reason goes to stderr, which is captured from before the load.
    WorldFile world(R"({"plugins": [{"bundle": "x.driver"}]})");
    AudioObjectID device = 0;
    EXPECT_EQ(Read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, device),
              kAudioHardwareNotRunningError);
  }
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("plugins: no plug-in host"),
            std::string::npos);

  // Both outlive the inner block because the handler holds them by reference and is called again
  // when the WorldFile goes away.
  nlohmann::json seen;
  std::string seen_path;
  SetPluginWorldHandler([&](const nlohmann::json& plugins, const std::string& path) {
    seen = plugins;
    seen_path = path;
    // The returned text is the error to report, and a default-constructed string accepts the list.
    // The empty() check comes first so that plugins[0] is never read from an empty array.
    return plugins.empty() || plugins[0].contains("bundle") ? std::string()
                                                            : std::string("no bundle named");
  });
  {
    WorldFile world(R"({"plugins": [{"bundle": "x.driver", "clients": [1]}]})");
    EXPECT_EQ(seen[0]["bundle"], "x.driver");
    EXPECT_EQ(seen_path, world.path());
    AudioObjectID device = 0;
    EXPECT_EQ(Read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, device),
              noErr);
    ::testing::internal::CaptureStderr();
    // An entry without "bundle" makes the handler return its error text, which is expected on
    // stderr behind the "plugins: " prefix.
    world.Rewrite(R"({"plugins": [{"other": 1}]})");
    world.Rewrite(R"({"plugins": [{"other": 1}]})");
    world.Rewrite(R"({"plugins": [{"other": 1}]})");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("plugins: no bundle named"),
              std::string::npos);
  }
  EXPECT_TRUE(seen.empty());  // the built-in world has no plug-ins
  // Cleared before seen and seen_path go out of scope, since a later load would otherwise write
  // through dangling references.
  SetPluginWorldHandler(nullptr);
}

TEST(HostedObjects, AHandlerMayCallThePlatformWhileAWorldLoads) {
  // Run alone (as ctest does), the handler runs inside the machine's very first load.
  std::atomic<int> handler_calls{0};
  // Both calls re-enter the platform from inside a load, so a load that held a lock they need
  // while calling the handler could deadlock here.
  SetPluginWorldHandler([&](const nlohmann::json&, const std::string&) {
    AudioObjectID device = 0;
    Read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, device);
    testing::CheckWorldNow();
    handler_calls++;
    return std::string();
  });
  {
    WorldFile world(R"({"devices": [{"uid": "out", "output": {}}], "plugins": []})");
    AudioObjectID device = 0;
    EXPECT_EQ(Read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, device),
              noErr);
    EXPECT_EQ(device, DeviceForUid("out"));
  }
  // One call comes from loading this world and another from the return to the built-in world at
  // the end of the block; extra loads may add more, hence a lower bound.
  EXPECT_GE(handler_calls.load(), 2);
  SetPluginWorldHandler(nullptr);
}

}  // namespace
}  // namespace kestrune::platform::test
