#include "machine_facts_from_server.h"

#include <algorithm>
#include <map>

namespace kestrune::platform::live {

namespace {

UInt32 transportCode(Transport transport) {
  switch (transport) {
    case Transport::usb:
      return kAudioDeviceTransportTypeUSB;
    case Transport::bluetooth:
      return kAudioDeviceTransportTypeBluetooth;
    case Transport::builtIn:
      return kAudioDeviceTransportTypeBuiltIn;
    case Transport::virtualDevice:
      break;
  }
  return kAudioDeviceTransportTypeVirtual;
}

platform::SampleFormat sampleOf(SampleEncoding encoding) {
  switch (encoding) {
    case SampleEncoding::float32:
      return platform::SampleFormat::kFloat32;
    case SampleEncoding::int24:
    case SampleEncoding::int24In32:
    case SampleEncoding::int32:
      return platform::SampleFormat::kInt32;
    case SampleEncoding::int16:
    case SampleEncoding::other:
      break;
  }
  return platform::SampleFormat::kInt16;
}

platform::StreamFormat streamOf(const live::SampleFormat& format) {
  platform::StreamFormat stream;
  stream.channels = format.channels;
  stream.rate = format.sampleRate;
  stream.sample = sampleOf(format.encoding);
  stream.layout = BufferLayout::kInterleaved;
  return stream;
}

DeviceFacts deviceOf(const Device& device) {
  DeviceFacts facts;
  facts.uid = device.name;
  facts.name = device.description;
  facts.transport = transportCode(device.transport);
  facts.buffer_frames = std::max<UInt32>(1, device.format.sampleRate / 100);
  return facts;
}

const Client* clientOf(const Snapshot& snapshot, uint32_t index) {
  for (const Client& client : snapshot.clients)
    if (client.index == index) return &client;
  return nullptr;
}

std::string sinkName(const Snapshot& snapshot, uint32_t index) {
  for (const Device& sink : snapshot.outputs)
    if (sink.index == index) return sink.name;
  return "";
}

}  // namespace

MachineFacts machineFactsFromServer(const Snapshot& snapshot) {
  MachineFacts facts;
  facts.name = kLiveMachineName;
  for (const Device& sink : snapshot.outputs) {
    DeviceFacts& device = facts.devices.emplace_back(deviceOf(sink));
    device.output = streamOf(sink.format);
  }
  for (const Device& source : snapshot.inputs) {
    auto same = std::find_if(facts.devices.begin(), facts.devices.end(),
                             [&](const DeviceFacts& d) { return d.uid == source.name; });
    DeviceFacts& device =
        same != facts.devices.end() ? *same : facts.devices.emplace_back(deviceOf(source));
    device.input = streamOf(source.format);
  }
  const DeviceFacts* output = facts.FindDevice(snapshot.defaultOutput);
  if (output && output->output) facts.default_output = output->uid;
  const DeviceFacts* input = facts.FindDevice(snapshot.defaultInput);
  if (input && input->input) facts.default_input = input->uid;

  // By process id: whether one of its streams plays, and the sink its playing (else first) one
  // plays to.
  struct Playing {
    const Client* client = nullptr;
    bool running = false;
    std::string sink;
  };
  std::map<pid_t, Playing> byProcess;
  for (const PlaybackStreamInfo& stream : snapshot.playbackStreams) {
    const Client* client = clientOf(snapshot, stream.client);
    if (!client || client->processId <= 0) continue;
    auto [entry, added] = byProcess.try_emplace(pid_t(client->processId));
    Playing& playing = entry->second;
    if (added) playing.client = client;
    if (added || (!stream.corked && !playing.running))
      playing.sink = sinkName(snapshot, stream.sink);
    playing.running = playing.running || !stream.corked;
  }
  for (const auto& [pid, playing] : byProcess) {
    ProcessFacts& process = facts.processes.emplace_back();
    process.pid = pid;
    process.bundle_id = playing.client->applicationId.empty() ? playing.client->binaryName
                                                              : playing.client->applicationId;
    process.output_device = playing.sink;
    process.running_output = playing.running;
    process.running_input = false;
    process.listed_while_alive = false;
  }
  return facts;
}

std::vector<ServerApplication> applicationsFromServer(const Snapshot& snapshot) {
  std::vector<ServerApplication> applications;
  for (const Client& client : snapshot.clients) {
    if (client.processId <= 0) continue;
    const pid_t pid = pid_t(client.processId);
    if (std::any_of(applications.begin(), applications.end(),
                    [&](const ServerApplication& a) { return a.pid == pid; }))
      continue;
    applications.push_back(
        {pid, client.applicationName,
         client.applicationId.empty() ? client.binaryName : client.applicationId});
  }
  return applications;
}

}  // namespace kestrune::platform::live
