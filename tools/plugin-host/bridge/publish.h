// kestrune-plugin-host --publish: hosts a driver bundle and publishes its device on a sound
// server until SIGTERM or SIGINT (see PublishedDevice, BridgeAudio, RecordingClients).
//
// While it runs, its own client on the server relays the device's outside-reader property
// ('ktin' in the input scope, as the driver answers it for no particular caller) as the client
// property "kestrune.relay.ktin", so that every program on the server sees the device and that
// property through the live machine. Stopped by a signal it removes what it published and exits
// 0; a server that goes away ends it with 1.
#pragma once

#include <iosfwd>
#include <string>

namespace kestrune::plugin_host_tool {

// The server: the live world's that KESTRUNE_PLATFORM_WORLD names, else the one libpulse finds.
// Prints one line beginning "published" once the device is up. Returns the exit status.
int RunPublish(const std::string& bundle, std::ostream& out, std::ostream& err);

}  // namespace kestrune::plugin_host_tool
