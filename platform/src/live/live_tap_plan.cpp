/*
 * Works out, from one snapshot of the server, what a tap's mixers mix and which streams a muting
 * tap holds. The tapped device is found first, and each stream is then judged by the sink it
 * belongs to, not by the holding sink it may sit on.
 */
#include "live/live_tap_plan.h"

#include <algorithm>

namespace kestrune::platform {

LiveTapWants TapWantsOf(const TapRecord& tap, const live::Snapshot& snapshot, ObjectTable& table,
                        const live::HoldingSink* holding) {
  LiveTapWants wants;
  // A tap names its device by UID; the server names its default by the sink's name.
  const auto device =
      std::find_if(snapshot.outputs.begin(), snapshot.outputs.end(), [&](const live::Device& d) {
        return tap.device_uid.empty() ? d.name == snapshot.default_output : d.uid == tap.device_uid;
      });
  if (device == snapshot.outputs.end()) return wants;  // the tapped device is gone
  if (holding != nullptr)
    wants.plan.clock_source = holding->name() + ".monitor";  // a null sink's monitor
  else
    wants.plan.clock_source = device->monitor.empty() ? device->name + ".monitor" : device->monitor;
  for (const live::PlaybackStreamInfo& stream : snapshot.playback_streams) {
    uint32_t plays_on = stream.sink;
    // Without this a held stream would seem to have left the tapped device. One whose origin is
    // not known counts as playing on the tapped device.
    if (holding != nullptr && stream.sink == holding->index())
      plays_on = holding->CameFrom(stream.index).value_or(device->index);
    AudioObjectID process = kAudioObjectUnknown;
    for (const live::Client& client : snapshot.clients)
      if (client.index == stream.client && client.process_id > 0)
        process = table.ProcessId(static_cast<pid_t>(client.process_id));
    if (!TapTakes(tap, plays_on == device->index, process)) continue;
    wants.hold.push_back({stream.index, plays_on});
    // With holding sink 9, stream 7 from sink 2 gives hold {7, 2} and plan {7, 9}; without one,
    // both say sink 2.
    wants.plan.streams.push_back({stream.index, holding != nullptr ? holding->index() : plays_on});
  }
  return wants;
}

}  // namespace kestrune::platform
