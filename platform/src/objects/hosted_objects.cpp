/*
 * Keeps the process's list of object providers and counts the calls running into each of them.
 * ProviderOf copies the list under the registry's lock, asks the providers outside it, and hands
 * back the owner with a token that counts as a running call until its last copy goes.
 * RemoveProvider unlists the provider first, then waits for the tokens taken on other threads.
 * Changes to the list are announced to the system object's device list listeners after the
 * registry's lock is let go.
 */
#include "objects/hosted_objects.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "kestrune_common/annotated_mutex.h"
#include "objects/listeners.h"

namespace kestrune::platform {
namespace {

// The calls running into one provider, and on which threads. RemoveProvider waits on it for the
// calls of other threads (a call of its own thread, which it is made from, cannot end first):
// under its mutex, so that whatever a finished call did happens before RemoveProvider returns.
struct CallCount {
  Mutex mutex;
  CondVar idle;
  int running GUARDED_BY(mutex) = 0;
  std::map<std::thread::id, int> by_thread GUARDED_BY(mutex);
  int OnThisThreadLocked() const REQUIRES(mutex) {
    auto found = by_thread.find(std::this_thread::get_id());
    return found == by_thread.end() ? 0 : found->second;
  }
};

// Both members are shared, so a copy of the list keeps the provider alive and counts into the same
// CallCount as the registry's entry.
struct Registered {
  std::shared_ptr<ObjectProvider> provider;
  std::shared_ptr<CallCount> calls = std::make_shared<CallCount>();
};

// A token counted as one running call until it is released.
std::shared_ptr<const void> CountCall(const std::shared_ptr<CallCount>& calls) {
  // The token may be released on another thread, so the id is kept to lower the same by_thread
  // entry that was raised.
  const std::thread::id thread = std::this_thread::get_id();
  {
    LockGuard lock(calls->mutex);
    ++calls->running;
    ++calls->by_thread[thread];
  }
  // The deleter ends the call; the shared_ptr it captures keeps the count alive after the provider
  // is unlisted.
  return std::shared_ptr<const void>(calls.get(), [calls, thread](const void*) {
    LockGuard lock(calls->mutex);
    --calls->running;
    if (--calls->by_thread[thread] == 0) calls->by_thread.erase(thread);
    calls->idle.NotifyAll();
  });
}

struct Registry {
  Mutex mutex;
  std::vector<Registered> providers GUARDED_BY(mutex);
  PluginWorldHandler handler GUARDED_BY(mutex);
};

Registry& TheRegistry() {
  static auto* registry = new Registry();
  return *registry;
}

void FireDeviceList() {
  TheListeners().Fire(kAudioObjectSystemObject,
                      {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                       kAudioObjectPropertyElementMain});
}

}  // namespace

AudioObjectID AllocateObjectIds(UInt32 count) {
  // 1 is the system object; ids are handed out upwards from 2.
  static std::atomic<AudioObjectID> next{2};
  // Returns the first id of the block: with next at 2, a count of 3 returns 2 and leaves 5. A
  // count of 0 still uses up one id, so no two callers get the same.
  return next.fetch_add(count == 0 ? 1 : count);
}

AudioObjectID ReserveObjectIds(UInt32 count) {
  return AllocateObjectIds(count);
}

void AddProvider(std::shared_ptr<ObjectProvider> provider) {
  if (!provider) return;
  {
    LockGuard lock(TheRegistry().mutex);
    TheRegistry().providers.push_back(Registered{std::move(provider)});
  }
  FireDeviceList();
}

void RemoveProvider(const ObjectProvider* provider) {
  std::shared_ptr<CallCount> calls;
  {
    LockGuard lock(TheRegistry().mutex);
    auto& providers = TheRegistry().providers;
    auto found = std::find_if(providers.begin(), providers.end(),
                              [&](const auto& p) { return p.provider.get() == provider; });
    if (found == providers.end()) return;
    calls = found->calls;
    providers.erase(found);
  }
  {
    LockGuard lock(calls->mutex);
    calls->idle.Wait(calls->mutex, [&]() REQUIRES(calls->mutex) {
      // Waiting for zero would never end when this thread is itself inside a call: with 3 running
      // and 1 of them here, the wait ends at 1.
      return calls->running == calls->OnThisThreadLocked();
    });
  }
  FireDeviceList();
}

void NotifyPropertiesChanged(AudioObjectID object,
                             const std::vector<AudioObjectPropertyAddress>& addresses) {
  for (const AudioObjectPropertyAddress& address : addresses) TheListeners().Fire(object, address);
}

void NotifyDevicesChanged() {
  FireDeviceList();
}

void SetPluginWorldHandler(PluginWorldHandler handler) {
  LockGuard lock(TheRegistry().mutex);
  TheRegistry().handler = std::move(handler);
}

PluginWorldHandler CurrentPluginWorldHandler() {
  LockGuard lock(TheRegistry().mutex);
  return TheRegistry().handler;
}

ProviderCall ProviderOf(AudioObjectID object) {
  std::vector<Registered> providers;
  {
    LockGuard lock(TheRegistry().mutex);
    providers = TheRegistry().providers;
  }
  // Owns runs on the copy, without the registry's lock, so a provider may call back into these
  // functions from it.
  for (auto& registered : providers)
    if (registered.provider->Owns(object))
      return {registered.provider, CountCall(registered.calls)};
  return {};
}

std::vector<HostedDevice> HostedDevices() {
  std::vector<Registered> providers;
  {
    LockGuard lock(TheRegistry().mutex);
    providers = TheRegistry().providers;
  }
  std::vector<HostedDevice> devices;
  for (auto& registered : providers) {
    auto more = registered.provider->Devices();
    devices.insert(devices.end(), more.begin(), more.end());
  }
  return devices;
}

}  // namespace kestrune::platform
