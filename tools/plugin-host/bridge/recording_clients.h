// Who records from the published source, as clients of the hosted device: the bridge reads the
// device's input on behalf of each of them, identified as that recording client, so that the
// driver's own trust rules decide whether an outside application is listening.
#pragma once

#include <cstdint>
#include <vector>

#include "kestrune_plugin_host/device_io_loop.h"
#include "kestrune_pulse/facts.h"

namespace kestrune::plugin_host_tool {

// The client of the hosted device through which the bridge plays what the host plays into the
// published sink; recording clients get ids from kFirstRecorderClientId on.
inline constexpr UInt32 kWriterClientId = 1;
inline constexpr UInt32 kFirstRecorderClientId = 2;

// One reading client per record stream on `source` that is not corked, in the snapshot's order:
// client id kFirstRecorderClientId + the stream's index, the process id of the server's client
// that owns the stream, and that client's "application.id" as the bundle identifier (none when
// it names none). A module's stream (no client) reads as process 0 with no identifier: an
// outside reader too.
std::vector<platform::HostedClientSpec> RecordingClients(const platform::live::Snapshot& snapshot,
                                                         uint32_t source);

}  // namespace kestrune::plugin_host_tool
