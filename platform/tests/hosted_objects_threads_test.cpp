// Withdrawing a provider while calls into it are running.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake_provider.h"
#include "world_fixture.h"

namespace kestrune::platform::test {
namespace {

// Holds every property read until released, then records that it finished.
class HeldProvider final : public FakeProvider {
 public:
  // Reports its arrival, then blocks until Release. The flags are tested as wait predicates, so it
  // does not matter which side gets there first. The lock is dropped before the counter is
  // touched.
  OSStatus GetPropertyData(AudioObjectID object, pid_t client,
                           const AudioObjectPropertyAddress& address, UInt32 qualifier_size,
                           const void* qualifier, UInt32 in_size, UInt32* out_size,
                           void* data) override {
    {
      std::unique_lock lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    // Written without a lock: RemoveProvider returning must be ordered after it.
    finished_reads_++;
    return FakeProvider::GetPropertyData(object, client, address, qualifier_size, qualifier,
                                         in_size, out_size, data);
  }
  void WaitUntilEntered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    // Both waits share one condition variable, so every waiter is woken and checks its own flag.
    changed_.notify_all();
  }
  int finished_reads() const { return finished_reads_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
  // Plain int on purpose: the test may read it only because RemoveProvider orders the finished
  // read before its own return.
  int finished_reads_ = 0;
};

TEST(HostedObjectsThreads, RemoveProviderWaitsForTheCallsRunningIntoIt) {
  WorldFile world(R"({"devices": [{"uid": "out", "output": {}}]})");
  auto provider = std::make_shared<HeldProvider>();
  AddProvider(provider);
  std::thread reader([&] {
    UInt32 value = 0;
    EXPECT_EQ(Read(provider->device(), kCustom, value, kAudioObjectPropertyScopeInput), noErr);
  });
  // Without this wait the removal could come first, and the read would find no object instead of
  // being held.
  provider->WaitUntilEntered();
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    RemoveProvider(provider.get());
    removed = true;
  });
  // However long the call is held, the provider is not withdrawn under it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Checked while the read is still held, so a true here means the removal did not wait.
  EXPECT_FALSE(removed.load()) << "RemoveProvider returned while a call was running";
  provider->Release();
  remover.join();
  // Read before reader.join(), so the count is visible through RemoveProvider and the remover's
  // join alone.
  EXPECT_EQ(provider->finished_reads(), 1);
  reader.join();
  EXPECT_EQ(DeviceForUid("hosted-mic"), 0u);
}

// Withdraws itself from inside its own property call, as a plug-in tearing down on a request
// might.
class SelfRemovingProvider final : public FakeProvider {
 public:
  OSStatus GetPropertyData(AudioObjectID object, pid_t client,
                           const AudioObjectPropertyAddress& address, UInt32 qualifier_size,
                           const void* qualifier, UInt32 in_size, UInt32* out_size,
                           void* data) override {
    // If the removal waited for every running call it would wait for this one, its own caller. The
    // test's shared_ptr keeps the object alive for the base call that follows.
    RemoveProvider(this);
    return FakeProvider::GetPropertyData(object, client, address, qualifier_size, qualifier,
                                         in_size, out_size, data);
  }
};

TEST(HostedObjectsThreads, AProviderMayRemoveItselfFromItsOwnCall) {
  WorldFile world(R"({"devices": [{"uid": "out", "output": {}}]})");
  auto provider = std::make_shared<SelfRemovingProvider>();
  AddProvider(provider);
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    UInt32 value = 0;
    EXPECT_EQ(Read(provider->device(), kCustom, value, kAudioObjectPropertyScopeInput), noErr);
    returned = true;
  });
  // Polls for up to 500 × 10 ms = 5 s, because joining a reader stuck in RemoveProvider would
  // never return.
  for (int i = 0; i < 500 && !returned.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(returned.load()) << "RemoveProvider waited for the call it was made from";
  reader.join();
  EXPECT_EQ(DeviceForUid("hosted-mic"), 0u);
}

}  // namespace
}  // namespace kestrune::platform::test
