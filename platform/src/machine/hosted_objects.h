// The machine's side of the object provider seam: finding the provider of a hosted object and
// listing hosted devices.
#pragma once

#include <memory>
#include <vector>

#include "machine/object_provider.h"

namespace kestrune::platform {

// The provider that owns `object`, or null. Holding the returned pointer keeps RemoveProvider
// waiting, so hold it only for the duration of one call.
std::shared_ptr<ObjectProvider> ProviderOf(AudioObjectID object);

// Every hosted device, provider by provider in registration order.
std::vector<HostedDevice> HostedDevices();

// The registered "plugins" handler, or an empty function.
PluginWorldHandler CurrentPluginWorldHandler();

// Hardware ids for the machine's own objects and for reservations; never reused.
AudioObjectID AllocateObjectIds(UInt32 count);

}  // namespace kestrune::platform
