/*
 * Keeps the process-wide list of object providers and finds which one answers for an object id.
 * Lookups copy the list under the mutex and call the providers after releasing it. Each copied
 * entry also carries that provider's token, whose use count tells a removal when the last lookup
 * or call has let go.
 */
#include "machine/hosted_objects.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "machine/listeners.h"

namespace kestrune::platform {
namespace {

struct Registered {
  std::shared_ptr<ObjectProvider> provider;
  std::shared_ptr<const void> in_flight = std::make_shared<int>(0);  // one copy per call
};

struct Registry {
  std::mutex mutex;
  std::vector<Registered> providers;
  PluginWorldHandler handler;
};

Registry& TheRegistry() {
  // Never deleted, so threads still running while the process exits can use it.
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
  // Returns the first of `count` consecutive ids: a first call for 3 gets 2 to 4, the next starts
  // at 5. Zero still uses up one id, so no two calls share a result.
  return next.fetch_add(count == 0 ? 1 : count);
}

AudioObjectID ReserveObjectIds(UInt32 count) {
  return AllocateObjectIds(count);
}

void AddProvider(std::shared_ptr<ObjectProvider> provider) {
  if (!provider) return;
  {
    std::lock_guard lock(TheRegistry().mutex);
    TheRegistry().providers.push_back(Registered{std::move(provider)});
  }
  FireDeviceList();
}

void RemoveProvider(const ObjectProvider* provider) {
  std::shared_ptr<const void> in_flight;
  {
    std::lock_guard lock(TheRegistry().mutex);
    auto& providers = TheRegistry().providers;
    auto found = std::find_if(providers.begin(), providers.end(),
                              [&](const auto& p) { return p.provider.get() == provider; });
    if (found == providers.end()) return;
    in_flight = found->in_flight;
    // Erased before the wait, so no later lookup can copy the token and the count can only settle
    // at one, the local copy. A thread that still holds a ProviderCall for this provider must not
    // call this: it would wait for itself.
    providers.erase(found);
  }
  // Each call in flight holds a copy of the token; wait until they have all finished.
  while (in_flight.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
  std::lock_guard lock(TheRegistry().mutex);
  TheRegistry().handler = std::move(handler);
}

PluginWorldHandler CurrentPluginWorldHandler() {
  std::lock_guard lock(TheRegistry().mutex);
  return TheRegistry().handler;
}

ProviderCall ProviderOf(AudioObjectID object) {
  std::vector<Registered> providers;
  {
    std::lock_guard lock(TheRegistry().mutex);
    // The copy holds every provider's token, so Owns runs unlocked yet no removal completes during
    // the search.
    providers = TheRegistry().providers;
  }
  for (auto& registered : providers)
    if (registered.provider->Owns(object)) return {registered.provider, registered.in_flight};
  return {};
}

std::vector<HostedDevice> HostedDevices() {
  std::vector<Registered> providers;
  {
    std::lock_guard lock(TheRegistry().mutex);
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
