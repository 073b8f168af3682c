// The machine's side of the object provider seam: finding the provider of a hosted object and
// listing hosted devices.
#pragma once

#include <memory>
#include <vector>

#include "objects/object_provider.h"

namespace kestrune::platform {

// A call in flight into a provider. While one exists, RemoveProvider of that provider waits, so
// hold it only for the duration of one call.
struct ProviderCall {
  std::shared_ptr<ObjectProvider> provider;
  std::shared_ptr<const void> in_flight;
  explicit operator bool() const { return provider != nullptr; }
  ObjectProvider* operator->() const { return provider.get(); }
};

// The provider that owns `object`, or an empty call.
ProviderCall ProviderOf(AudioObjectID object);

// Every hosted device, provider by provider in registration order.
std::vector<HostedDevice> HostedDevices();

// The registered "plugins" handler, or an empty function.
PluginWorldHandler CurrentPluginWorldHandler();

// Hardware ids for the machine's own objects and for reservations; never reused.
AudioObjectID AllocateObjectIds(UInt32 count);

}  // namespace kestrune::platform
