// A sound server's facts as the object model takes them from a machine.
//
// - Devices: every sink an output device, every source that is not a monitor an input device
//   (sinks first, then sources, each in the snapshot's order). UID = the device's UID (the
//   server's name unless a publishing program gave it one), name = its description, transport
//   from its bus (USB, Bluetooth, any other bus built in, none virtual), one interleaved stream in
//   the device's channels and rate, a 10 ms IO cycle. A source with the UID of a sink adds its
//   input to that device, so that UIDs stay unique and a published sink and source are one device.
// - Published devices (a bridge's): listed only while their publishing client is connected, with
//   the custom properties that client relays.
// - Sample formats: every stream reports 32-bit floats, the samples its IOProcs get (the server
//   converts from whatever the device uses), as a device's stream format does on the target.
// - Defaults: the server's, where they name a listed device (a monitor as the default source is
//   no input device: no default input then).
// - Processes: one per process id of a client with a playback stream, playing to the sink of its
//   first uncorked stream (else its first stream), "running output" while one of its streams is
//   not corked. The snapshot holds no record streams, so none is "running input". The server drops
//   a client that ends, so processes are not checked for being alive.
// - Running applications: one per process id among the server's clients, named by the first such
//   client's application name; bundle identifier = its "application.id", else its binary name.
//
// List padding (device and process list lengths) is the world's, set by the machine.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "kestrune_pulse/facts.h"
#include "objects/machine_facts.h"

namespace kestrune::platform::live {

inline constexpr const char* kLiveMachineName = "Kestrune Live Machine";

MachineFacts MachineFactsFromServer(const Snapshot& snapshot);

// A running application as the server knows it; the machine lists it with a regular activation
// policy (the server knows none).
struct ServerApplication {
  pid_t pid = 0;
  std::string name;
  std::string bundle_id;
  bool operator==(const ServerApplication&) const = default;
};

std::vector<ServerApplication> ApplicationsFromServer(const Snapshot& snapshot);

}  // namespace kestrune::platform::live
