/*
 * Builds the list in one pass over the snapshot's record streams, searching the client list for
 * the owner of each stream it keeps.
 */
#include "recording_clients.h"

namespace kestrune::plugin_host_tool {

std::vector<platform::HostedClientSpec> RecordingClients(const platform::live::Snapshot& snapshot,
                                                         uint32_t source) {
  std::vector<platform::HostedClientSpec> clients;
  for (const platform::live::RecordStreamInfo& stream : snapshot.record_streams) {
    if (stream.source != source || stream.corked) continue;
    platform::HostedClientSpec& client = clients.emplace_back();
    client.client_id = kFirstRecorderClientId + stream.index;
    client.reads = true;
    // Owners are matched on the server's index, not on position in the list; with no match, the
    // spec keeps its default pid and bundle identifier.
    for (const platform::live::Client& owner : snapshot.clients) {
      if (owner.index != stream.client) continue;
      if (owner.process_id > 0) client.pid = static_cast<pid_t>(owner.process_id);
      if (!owner.application_id.empty()) client.bundle_id = owner.application_id;
    }
  }
  return clients;
}

}  // namespace kestrune::plugin_host_tool
