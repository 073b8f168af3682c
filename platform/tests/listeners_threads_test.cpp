// Listeners fire on the notification thread, exactly for the properties a world change
// concerns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "world_fixture.h"

namespace kestrune::platform::test {
namespace {

// Checks which registered listeners a change of the simulated audio world calls, and how often. A
// test writes a world file, registers Count with a counter per watched property, changes the
// world, then flushes notifications before comparing call totals. Count runs on another thread and
// gets its counter through the client data pointer, so a counter has to stay alive until its
// listener is removed. System object listeners added through the fixture are removed in TearDown,
// while tests that register directly do their own removal.
struct Counter {
  std::atomic<int> calls{0};
  std::mutex mutex;
  std::vector<AudioObjectPropertySelector> selectors;
  std::thread::id thread;
};

// One call may carry several addresses, so `calls` counts invocations while `selectors` grows by
// `count`.
OSStatus Count(AudioObjectID, UInt32 count, const AudioObjectPropertyAddress* addresses,
               void* data) {
  auto* counter = static_cast<Counter*>(data);
  std::lock_guard lock(counter->mutex);
  for (UInt32 i = 0; i < count; ++i) counter->selectors.push_back(addresses[i].mSelector);
  counter->thread = std::this_thread::get_id();
  // Incremented last, so a test that has loaded the new total also sees the selectors and thread
  // id written before it, without taking the mutex.
  counter->calls++;
  return noErr;
}

// The name lands between the quotes after "defaultOutput", so TwoOutputs("b") ends in
// "defaultOutput": "b"}. Text in `extra` follows that closing quote and needs its own leading
// comma.
std::string TwoOutputs(const char* default_output, const std::string& extra = "") {
  return std::string(R"({"devices": [{"uid": "a", "output": {}}, {"uid": "b", "output": {}},
                                     {"uid": "mic", "input": {}}],
                         "defaultOutput": ")") +
         default_output + "\"" + extra + "}";
}

class ListenerTest : public ::testing::Test {
 protected:
  // A failed ASSERT here returns only from this helper; the test body goes on.
  void Listen(AudioObjectPropertySelector selector, Counter& counter) {
    AudioObjectPropertyAddress address = Address(selector);
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &address, Count, &counter),
              noErr);
    // Recorded only once the registration succeeded, so TearDown does not try to remove a listener
    // that was not added.
    registered_.emplace_back(address, &counter);
  }
  // Runs even when an ASSERT cut the body short. Removal repeats the object, address, function and
  // counter given at registration, and EXPECT lets the loop reach the remaining entries after a
  // failure.
  void TearDown() override {
    for (auto& [address, counter] : registered_)
      EXPECT_EQ(
          AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &address, Count, counter),
          noErr);
  }
  std::vector<std::pair<AudioObjectPropertyAddress, Counter*>> registered_;
  // Members, so they outlive the test body: the world restored at its end still notifies
  // until TearDown removes the listeners.
  Counter output, input, devices, processes;
};

// A world turning malformed takes every device and default away, and says so; its return brings
// them back, and says so again.
TEST_F(ListenerTest, AWorldTurningMalformedAndBackFiresWhatItConcerns) {
  WorldFile world(TwoOutputs("a"));
  Listen(kAudioHardwarePropertyDefaultOutputDevice, output);
  Listen(kAudioHardwarePropertyDefaultInputDevice, input);
  Listen(kAudioHardwarePropertyDevices, devices);
  // A number where the device array belongs makes the world malformed. The first rewrite takes the
  // devices away; the next two change nothing further, hence one call per listener, not three.
  for (int i = 0; i < 3; ++i) world.Rewrite("{\"devices\": 5}");
  testing::FlushNotifications();
  EXPECT_EQ(output.calls.load(), 1);
  EXPECT_EQ(input.calls.load(), 1);
  EXPECT_EQ(devices.calls.load(), 1);
  world.Rewrite(TwoOutputs("a"));
  testing::FlushNotifications();
  EXPECT_EQ(output.calls.load(), 2);
  EXPECT_EQ(input.calls.load(), 2);
  EXPECT_EQ(devices.calls.load(), 2);
}

TEST_F(ListenerTest, RewritingTheDefaultOutputFiresItsListenerOnce) {
  WorldFile world(TwoOutputs("a"));
  Listen(kAudioHardwarePropertyDefaultOutputDevice, output);
  Listen(kAudioHardwarePropertyDefaultInputDevice, input);
  Listen(kAudioHardwarePropertyDevices, devices);

  world.Rewrite(TwoOutputs("b"));
  testing::CheckWorldNow();  // an unchanged file fires nothing more
  testing::FlushNotifications();
  EXPECT_EQ(output.calls.load(), 1);
  EXPECT_EQ(input.calls.load(), 0);
  EXPECT_EQ(devices.calls.load(), 0);
  EXPECT_NE(output.thread, std::this_thread::get_id());
  // at(0) throws if nothing was recorded, which fails the test instead of reading past the end.
  EXPECT_EQ(output.selectors.at(0), kAudioHardwarePropertyDefaultOutputDevice);

  AudioObjectID now = 0;
  // The property itself must already give the new device once its listener has been called.
  ASSERT_EQ(Read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, now), noErr);
  EXPECT_EQ(now, DeviceForUid("b"));
}

// A device's properties are announced when the facts their values come from change, each in the
// scope it concerns, and no others.
TEST_F(ListenerTest, ADeviceChangeFiresExactlyTheDevicePropertiesItConcerns) {
  const auto world_with = [](const std::string& speakers) {
    return R"({"devices": [)" + speakers + R"(, {"uid": "mic", "input": {}}]})";
  };
  WorldFile world(world_with(R"({"uid": "a", "output": {}})"));
  // Looked up once and used through all the rewrites, so the id has to stay the same while uid "a"
  // remains.
  const AudioObjectID device = DeviceForUid("a");
  // The order here is the order of the numbers in Case::calls.
  const std::vector<AudioObjectPropertyAddress> watched = {
      Address(kAudioObjectPropertyName),
      Address(kAudioDevicePropertyTransportType),
      Address(kAudioDevicePropertyNominalSampleRate),
      Address(kAudioDevicePropertyBufferFrameSize),
      {kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput,
       kAudioObjectPropertyElementMain},
      {kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput,
       kAudioObjectPropertyElementMain},
  };
  // Sized up front: a Counter holds a mutex and an atomic and cannot be moved, and the listeners
  // keep pointers to the elements.
  std::vector<Counter> counters(watched.size());
  for (size_t i = 0; i < watched.size(); ++i)
    ASSERT_EQ(AudioObjectAddPropertyListener(device, &watched[i], Count, &counters[i]), noErr);

  struct Case {
    const char* speakers;
    std::vector<int> calls;  // per watched address: name, transport, rate, buffer, streams, format
  };
  // Each row is compared with the world the row before it left, so it repeats the earlier keys;
  // dropping one would count as another change. The last row adds only "channels": 1 and keeps
  // rate 44100, so streams and format fire but the rate does not.
  const Case cases[] = {
      {R"({"uid": "a", "name": "Desk", "output": {}})", {1, 0, 0, 0, 0, 0}},
      {R"({"uid": "a", "name": "Desk", "transport": "usb", "output": {}})", {0, 1, 0, 0, 0, 0}},
      {R"({"uid": "a", "name": "Desk", "transport": "usb", "output": {"rate": 44100}})",
       {0, 0, 1, 0, 1, 1}},
      {R"({"uid": "a", "name": "Desk", "transport": "usb", "output": {"rate": 44100},
           "bufferFrames": 960})",
       {0, 0, 0, 1, 0, 0}},
      {R"({"uid": "a", "name": "Desk", "transport": "usb",
           "output": {"rate": 44100, "channels": 1}, "bufferFrames": 960})",
       {0, 0, 0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speakers);
    // Totals keep growing across the rows, so each row is judged by its difference from this
    // snapshot.
    std::vector<int> before;
    for (Counter& counter : counters) before.push_back(counter.calls.load());
    world.Rewrite(world_with(c.speakers));
    testing::FlushNotifications();
    for (size_t i = 0; i < counters.size(); ++i)
      EXPECT_EQ(counters[i].calls.load() - before[i], c.calls[i]) << "address " << i;
  }
  // The counters are locals and TearDown covers only the system object, so these listeners must go
  // before the body ends.
  for (size_t i = 0; i < watched.size(); ++i)
    EXPECT_EQ(AudioObjectRemovePropertyListener(device, &watched[i], Count, &counters[i]), noErr);
}

// Replaces the file directly, without Rewrite or CheckWorldNow, so only the background watcher can
// report the change.
TEST_F(ListenerTest, TheWatcherNoticesAChangedFileByItself) {
  WorldFile world(TwoOutputs("a"));
  Listen(kAudioHardwarePropertyDefaultOutputDevice, output);
  std::string temporary = world.path() + ".tmp";
  // The unnamed stream is closed at the end of this statement, so the file is complete before the
  // rename puts it in place in one step.
  std::ofstream(temporary) << TwoOutputs("b");
  std::filesystem::rename(temporary, world.path());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls because there is no telling when the watcher looks; after five seconds without a call
  // the check below fails with 0.
  while (output.calls.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(output.calls.load(), 1);
}

TEST_F(ListenerTest, AnExitedProcessFiresTheProcessListListener) {
  ChildProcess child;
  WorldFile world(R"({"processes": [{"pid": )" + std::to_string(child.pid()) + "}]}");
  Listen(kAudioHardwarePropertyProcessObjectList, processes);
  Listen(kAudioHardwarePropertyDefaultOutputDevice, output);
  child.End();
  // The file's text is unchanged; only the listed process has gone, so the world is checked again
  // explicitly.
  testing::CheckWorldNow();
  testing::FlushNotifications();
  EXPECT_EQ(processes.calls.load(), 1);
  EXPECT_EQ(output.calls.load(), 0);
}

// Registers directly instead of through Listen, because TearDown would remove the listener a
// second time and fail, as the last check here requires.
TEST_F(ListenerTest, ARemovedListenerIsNotCalledAgain) {
  WorldFile world(TwoOutputs("a"));
  AudioObjectPropertyAddress address = Address(kAudioHardwarePropertyDefaultOutputDevice);
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &address, Count, &output),
            noErr);
  ASSERT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &address, Count, &output),
            noErr);
  world.Rewrite(TwoOutputs("b"));
  testing::FlushNotifications();
  EXPECT_EQ(output.calls.load(), 0);
  EXPECT_NE(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &address, Count, &output),
            noErr);
}

// Each call has exactly one bad argument, so the error code can be traced to it. All are refused,
// which is why a local counter is enough.
TEST_F(ListenerTest, RegistrationChecksItsArguments) {
  WorldFile world(TwoOutputs("a"));
  Counter counter;
  AudioObjectPropertyAddress address = Address(kAudioHardwarePropertyDefaultOutputDevice);
  EXPECT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, nullptr, Count, &counter),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &address, nullptr, &counter),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(AudioObjectAddPropertyListener(99999, &address, Count, &counter),
            kAudioHardwareBadObjectError);
}

}  // namespace
}  // namespace kestrune::platform::test
