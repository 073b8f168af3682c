// A tap description read on one thread while another thread changes it.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>
#include <kestrune_platform/tap_description.h>

#include <atomic>
#include <thread>

namespace {

using kestrune::platform::TapDescription;

TEST(TapDescriptionThreads, UuidCopiesOutliveAConcurrentChange) {
  TapDescription description = TapDescription::WithProcesses({3}, CFSTR("out"), 0);
  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (int i = 0; i < 2000; ++i) {
      CFUUIDRef uuid = CFUUIDCreate(nullptr);
      description.setUUID(uuid);
      CFRelease(uuid);
      description.setProcesses({static_cast<AudioObjectID>(i)});
    }
    done = true;
  });
  int reads = 0;
  while (!done || reads == 0) {
    // Each copy is owned by this thread: the old UUID it names may be replaced meanwhile.
    CFStringRef text = description.copyUUIDString();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(CFStringGetLength(text), 36);
    CFRelease(text);
    EXPECT_EQ(description.processes().size(), 1u);
    ++reads;
  }
  changer.join();
}

}  // namespace
