/*
 * Turns one snapshot of the sound server into device, process and application facts, keeping no
 * state between calls. Devices are gathered first, because the defaults are then looked up among
 * those actually listed. Streams are folded into one entry per process id, and applications are
 * drawn from the clients whether or not they play.
 */
#include "live/machine_facts_from_server.h"

#include <algorithm>
#include <map>

namespace kestrune::platform::live {

namespace {

// The switch has no default case, so a compiler can warn when a transport is added without a code
// here.
UInt32 TransportCode(Transport transport) {
  switch (transport) {
    case Transport::kUsb:
      return kAudioDeviceTransportTypeUSB;
    case Transport::kBluetooth:
      return kAudioDeviceTransportTypeBluetooth;
    case Transport::kBuiltIn:
      return kAudioDeviceTransportTypeBuiltIn;
    case Transport::kVirtualDevice:
      break;
  }
  return kAudioDeviceTransportTypeVirtual;
}

platform::StreamFormat StreamOf(const live::SampleFormat& format) {
  platform::StreamFormat stream;
  stream.channels = format.channels;
  stream.rate = format.sample_rate;
  // What IOProcs get (the server converts), as a device's stream format on the target is its
  // float mix format whatever the hardware's; the probe and the helpers accept only that.
  stream.sample = platform::SampleFormat::kFloat32;
  stream.layout = BufferLayout::kInterleaved;
  return stream;
}

// Leaves both streams unset; the caller fills in the direction the device was listed for.
DeviceFacts DeviceOf(const Device& device) {
  DeviceFacts facts;
  facts.uid = device.uid;
  facts.name = device.description;
  facts.transport = TransportCode(device.transport);
  // The division drops the remainder: 44100 gives 441 frames and 11025 gives 110. A rate below 100
  // would give 0, hence the minimum of one frame.
  facts.buffer_frames = std::max<UInt32>(1, device.format.sample_rate / 100);
  return facts;
}

// The connected client that published `device`; null for one of the server's own devices, and for
// a published device whose publisher is gone (a leftover: nothing feeds it any more).
const Client* PublisherOf(const Snapshot& snapshot, const Device& device) {
  for (const Client& client : snapshot.clients)
    if (client.token == device.published_by) return &client;
  return nullptr;
}

// The result points into the snapshot, so it must not outlive it.
const Client* ClientOf(const Snapshot& snapshot, uint32_t index) {
  for (const Client& client : snapshot.clients)
    if (client.index == index) return &client;
  return nullptr;
}

// The UID of the device the server names `name`; "" when none is listed.
std::string UidOf(const std::vector<Device>& devices, const std::string& name) {
  for (const Device& device : devices)
    if (device.name == name) return device.uid;
  return "";
}

std::string SinkUid(const Snapshot& snapshot, uint32_t index) {
  for (const Device& sink : snapshot.outputs)
    if (sink.index == index) return sink.uid;
  return "";
}

}  // namespace

MachineFacts MachineFactsFromServer(const Snapshot& snapshot) {
  MachineFacts facts;
  facts.name = kLiveMachineName;
  // Finds or makes the entry for a server device, or returns null for one whose publisher is gone.
  // Use the pointer before the next call, which may grow the list.
  const auto add = [&](const Device& server_device) -> DeviceFacts* {
    const Client* publisher = nullptr;
    // Tested first because an empty published_by would match a client whose token is empty too.
    if (!server_device.published_by.empty()) {
      publisher = PublisherOf(snapshot, server_device);
      if (!publisher) return nullptr;
    }
    auto same = std::find_if(facts.devices.begin(), facts.devices.end(),
                             [&](const DeviceFacts& d) { return d.uid == server_device.uid; });
    // A second device with the same UID keeps the first one's name, transport and buffer size: a
    // 48000 sink joined by a 44100 source stays at 480 frames.
    DeviceFacts& device =
        same != facts.devices.end() ? *same : facts.devices.emplace_back(DeviceOf(server_device));
    if (publisher) device.relayed = publisher->relayed;
    return &device;
  };
  for (const Device& sink : snapshot.outputs)
    if (DeviceFacts* device = add(sink)) device->output = StreamOf(sink.format);
  for (const Device& source : snapshot.inputs)
    if (DeviceFacts* device = add(source)) device->input = StreamOf(source.format);
  // Looked up after both loops, when the list no longer grows. A default sink dropped for want of
  // its publisher leaves the default output unset.
  const DeviceFacts* output = facts.FindDevice(UidOf(snapshot.outputs, snapshot.default_output));
  if (output && output->output) facts.default_output = output->uid;
  const DeviceFacts* input = facts.FindDevice(UidOf(snapshot.inputs, snapshot.default_input));
  if (input && input->input) facts.default_input = input->uid;

  // By process id: whether one of its streams plays, and the sink its playing (else first) one
  // plays to.
  struct Playing {
    const Client* client = nullptr;
    bool running = false;
    std::string sink;
  };
  // Ordered by process id, so the process list does not depend on the order of the streams.
  std::map<pid_t, Playing> by_process;
  for (const PlaybackStreamInfo& stream : snapshot.playback_streams) {
    const Client* client = ClientOf(snapshot, stream.client);
    if (!client || client->process_id <= 0) continue;
    auto [entry, added] = by_process.try_emplace(pid_t(client->process_id));
    Playing& playing = entry->second;
    // Clients sharing a process id share one entry, and the client of the first stream gives the
    // bundle id.
    if (added) playing.client = client;
    // This must come before running is updated, or the first uncorked stream would never replace a
    // corked one. With a corked stream on A, then uncorked ones on B and C, the sink goes from A
    // to B and stays there.
    if (added || (!stream.corked && !playing.running))
      playing.sink = SinkUid(snapshot, stream.sink);
    playing.running = playing.running || !stream.corked;
  }
  for (const auto& [pid, playing] : by_process) {
    ProcessFacts& process = facts.processes.emplace_back();
    process.pid = pid;
    process.bundle_id = playing.client->application_id.empty() ? playing.client->binary_name
                                                               : playing.client->application_id;
    process.output_device = playing.sink;
    process.running_output = playing.running;
    process.running_input = false;
    process.listed_while_alive = false;
  }
  return facts;
}

std::vector<ServerApplication> ApplicationsFromServer(const Snapshot& snapshot) {
  std::vector<ServerApplication> applications;
  for (const Client& client : snapshot.clients) {
    if (client.process_id <= 0) continue;
    const pid_t pid = pid_t(client.process_id);
    // The first client of a process id wins and snapshot order is kept: ids 300, 200, 300 give two
    // entries, 300 then 200.
    if (std::any_of(applications.begin(), applications.end(),
                    [&](const ServerApplication& a) { return a.pid == pid; }))
      continue;
    applications.push_back(
        {pid, client.application_name,
         client.application_id.empty() ? client.binary_name : client.application_id});
  }
  return applications;
}

}  // namespace kestrune::platform::live
