// A sound server's snapshot as the object model's facts: devices, defaults, playing processes and
// running applications, from hand-made snapshots.
#include "live/machine_facts_from_server.h"

#include <gtest/gtest.h>

namespace {

using namespace kestrune::platform;
using live::Client;
using live::Device;
using live::PlaybackStreamInfo;
using live::SampleEncoding;
using live::Snapshot;
using live::Transport;

Device MakeDevice(uint32_t index, const std::string& name, const std::string& description,
                  Transport transport, SampleEncoding encoding, uint32_t rate, uint32_t channels) {
  Device d;
  d.index = index;
  d.name = name;
  d.uid = name;
  d.description = description;
  d.transport = transport;
  d.format = {encoding, rate, channels};
  return d;
}

Client MakeClient(uint32_t index, int64_t pid, const std::string& name, const std::string& id,
                  const std::string& binary) {
  Client client;
  client.index = index;
  client.process_id = pid;
  client.application_name = name;
  client.application_id = id;
  client.binary_name = binary;
  return client;
}

Snapshot Desk() {
  Snapshot s;
  s.outputs = {
      MakeDevice(0, "alsa_output.pci", "Built-in Audio", Transport::kBuiltIn,
                 SampleEncoding::kInt16, 48000, 2),
      MakeDevice(3, "bt_sink", "Headphones", Transport::kBluetooth, SampleEncoding::kFloat32, 44100,
                 2),
      MakeDevice(4, "null", "Null Output", Transport::kVirtualDevice, SampleEncoding::kInt24In32,
                 96000, 6),
  };
  s.inputs = {
      MakeDevice(1, "usb_mic", "USB Microphone", Transport::kUsb, SampleEncoding::kInt24, 16000, 1),
      MakeDevice(2, "remapped", "Remapped", Transport::kVirtualDevice, SampleEncoding::kOther, 8000,
                 1),
  };
  s.default_output = "bt_sink";
  s.default_input = "usb_mic";
  return s;
}

// Whatever the server's sample format, a stream reports the floats its IOProcs get.
TEST(MachineFactsFromServer, SinksAreOutputsAndSourcesInputsInTheServersTerms) {
  MachineFacts facts = live::MachineFactsFromServer(Desk());
  EXPECT_EQ(facts.name, live::kLiveMachineName);
  struct Expected {
    const char* uid;
    const char* name;
    UInt32 transport;
    bool output;
    SampleFormat sample;
    double rate;
    UInt32 channels;
  } expected[] = {
      {"alsa_output.pci", "Built-in Audio", kAudioDeviceTransportTypeBuiltIn, true,
       SampleFormat::kFloat32, 48000, 2},
      {"bt_sink", "Headphones", kAudioDeviceTransportTypeBluetooth, true, SampleFormat::kFloat32,
       44100, 2},
      {"null", "Null Output", kAudioDeviceTransportTypeVirtual, true, SampleFormat::kFloat32, 96000,
       6},
      {"usb_mic", "USB Microphone", kAudioDeviceTransportTypeUSB, false, SampleFormat::kFloat32,
       16000, 1},
      {"remapped", "Remapped", kAudioDeviceTransportTypeVirtual, false, SampleFormat::kFloat32,
       8000, 1},
  };
  ASSERT_EQ(facts.devices.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const Expected& e = expected[i];
    const DeviceFacts& d = facts.devices[i];
    SCOPED_TRACE(e.uid);
    EXPECT_EQ(d.uid, e.uid);
    EXPECT_EQ(d.name, e.name);
    EXPECT_EQ(d.transport, e.transport);
    const auto& stream = e.output ? d.output : d.input;
    EXPECT_FALSE(e.output ? d.input.has_value() : d.output.has_value());
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(*stream, (StreamFormat{e.channels, e.rate, e.sample, BufferLayout::kInterleaved}));
    EXPECT_EQ(d.buffer_frames, UInt32(e.rate / 100));
  }
  EXPECT_EQ(facts.default_output, "bt_sink");
  EXPECT_EQ(facts.default_input, "usb_mic");
  EXPECT_TRUE(facts.processes.empty());
}

TEST(MachineFactsFromServer, DefaultsNameListedDevicesOnly) {
  struct Case {
    const char* server_output;
    const char* server_input;
    const char* output;
    const char* input;
  } cases[] = {
      {"null", "remapped", "null", "remapped"},
      {"", "", "", ""},
      {"alsa_output.pci.monitor", "alsa_output.pci.monitor", "", ""},  // a monitor: no input
      {"usb_mic", "bt_sink", "", ""},  // each names a device of the other direction
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server_output) + " / " + c.server_input);
    Snapshot s = Desk();
    s.default_output = c.server_output;
    s.default_input = c.server_input;
    MachineFacts facts = live::MachineFactsFromServer(s);
    EXPECT_EQ(facts.default_output, c.output);
    EXPECT_EQ(facts.default_input, c.input);
  }
}

TEST(MachineFactsFromServer, ASourceNamedLikeASinkJoinsThatDevice) {
  Snapshot s = Desk();
  s.inputs.push_back(MakeDevice(9, "bt_sink", "Headset Mic", Transport::kBluetooth,
                                SampleEncoding::kInt16, 16000, 1));
  s.default_input = "bt_sink";
  MachineFacts facts = live::MachineFactsFromServer(s);
  ASSERT_EQ(facts.devices.size(), 5u);
  const DeviceFacts* headset = facts.FindDevice("bt_sink");
  ASSERT_NE(headset, nullptr);
  EXPECT_EQ(headset->name, "Headphones");
  ASSERT_TRUE(headset->input && headset->output);
  EXPECT_EQ(headset->input->rate, 16000);
  EXPECT_EQ(headset->output->rate, 44100);
  EXPECT_EQ(facts.default_input, "bt_sink");
}

// A bridge publishes a sink and a source under one UID: one device with both streams, listed while
// its publisher is connected, answering the custom properties that publisher relays, and the
// default wherever the server's default names one of its halves.
TEST(MachineFactsFromServer, APublishedSinkAndSourceAreOneDeviceWhileThePublisherIsConnected) {
  const auto published = [](Device device, const std::string& token) {
    device.uid = "app.example.virtual";
    device.published_by = token;
    return device;
  };
  Snapshot s = Desk();
  s.outputs.push_back(
      published(MakeDevice(7, "virtual.output", "Virtual", Transport::kVirtualDevice,
                           SampleEncoding::kFloat32, 48000, 2),
                "bridge-1"));
  s.inputs.push_back(published(MakeDevice(8, "virtual", "Virtual", Transport::kVirtualDevice,
                                          SampleEncoding::kFloat32, 48000, 2),
                               "bridge-1"));
  s.default_output = "virtual.output";
  s.default_input = "virtual";
  Client bridge = MakeClient(30, 900, "bridge", "", "bridge");
  bridge.token = "bridge-1";
  bridge.relayed = {{0x6b74696e, 1}};
  s.clients = {bridge};

  MachineFacts facts = live::MachineFactsFromServer(s);
  ASSERT_EQ(facts.devices.size(), 6u);
  const DeviceFacts* device = facts.FindDevice("app.example.virtual");
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(device->input && device->output);
  EXPECT_EQ(device->transport, kAudioDeviceTransportTypeVirtual);
  EXPECT_EQ(device->relayed, (std::map<AudioObjectPropertySelector, UInt32>{{0x6b74696e, 1}}));
  EXPECT_EQ(facts.default_output, "app.example.virtual");
  EXPECT_EQ(facts.default_input, "app.example.virtual");
  for (const DeviceFacts& other : facts.devices) {
    if (&other != device) {
      EXPECT_TRUE(other.relayed.empty()) << other.uid;
    }
  }

  // Its publisher gone, what it left on the server is nobody's device; a publisher with another
  // token does not adopt it.
  s.clients[0].token = "bridge-2";
  facts = live::MachineFactsFromServer(s);
  EXPECT_EQ(facts.devices.size(), 5u);
  EXPECT_EQ(facts.FindDevice("app.example.virtual"), nullptr);
  EXPECT_EQ(facts.default_output, "");
}

// Processes: one per client process id with playback streams, playing while one stream is not
// corked, on the sink of a playing stream; streams of no client or of a client without a process
// id make none.
TEST(MachineFactsFromServer, ProcessesAreTheClientsThatPlay) {
  Snapshot s = Desk();
  s.clients = {
      MakeClient(10, 500, "Player", "org.example.player", "player"),
      MakeClient(11, 500, "Player (second connection)", "", "player"),
      MakeClient(12, 600, "paplay", "", "paplay"),
      MakeClient(13, -1, "module client", "", ""),
      MakeClient(14, 700, "Idle", "org.example.idle", "idle"),  // connected, plays nothing
      MakeClient(15, 800, "Paused", "", "paused"),
  };
  s.playback_streams = {
      {20, 10, 0, true},           // pid 500, corked, on the built-in output
      {21, 11, 3, false},          // pid 500, playing on the headphones
      {22, 12, 4, false},          // pid 600, playing on the null sink
      {23, 13, 0, false},          // no process id
      {24, UINT32_MAX, 0, false},  // a module's stream: no client
      {25, 15, 3, true},           // pid 800: only corked streams
      {26, 15, 99, true},          // on a sink the snapshot does not hold
  };
  MachineFacts facts = live::MachineFactsFromServer(s);
  struct Expected {
    pid_t pid;
    const char* bundle;
    const char* output;
    bool running;
  } expected[] = {
      {500, "org.example.player", "bt_sink", true},
      {600, "paplay", "null", true},
      {800, "paused", "bt_sink", false},
  };
  ASSERT_EQ(facts.processes.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].pid);
    const ProcessFacts& p = facts.processes[i];
    EXPECT_EQ(p.pid, expected[i].pid);
    EXPECT_EQ(p.bundle_id, expected[i].bundle);
    EXPECT_EQ(p.output_device, expected[i].output);
    EXPECT_EQ(p.running_output, expected[i].running);
    EXPECT_FALSE(p.running_input);
    EXPECT_FALSE(p.listed_while_alive);
  }
}

TEST(MachineFactsFromServer, RunningApplicationsAreTheClientsByProcess) {
  Snapshot s;
  s.clients = {
      MakeClient(1, 42, "Browser", "org.example.browser", "browser"),
      MakeClient(2, 42, "Browser helper", "org.example.helper", "browser"),  // same process
      MakeClient(3, 43, "pacat", "", "pacat"),                               // no application id
      MakeClient(4, 44, "Bare", "", ""),                                     // neither
      MakeClient(5, -1, "No process", "x", "x"),
  };
  std::vector<live::ServerApplication> expected = {
      {42, "Browser", "org.example.browser"},
      {43, "pacat", "pacat"},
      {44, "Bare", ""},
  };
  EXPECT_EQ(live::ApplicationsFromServer(s), expected);
  EXPECT_TRUE(live::ApplicationsFromServer(Snapshot{}).empty());
}

}  // namespace

namespace {

// What this layer's programs read back from server text: relayed client properties and the
// publishing token in a module's arguments.
TEST(ServerMarks, RelayedPropertiesAndModuleTokensAreReadStrictly) {
  struct Relayed {
    const char* key;
    const char* value;
    bool parsed;
    uint32_t selector;
    uint32_t number;
  } relayed[] = {
      {"kestrune.relay.ktin", "1", true, 0x6b74696e, 1},
      {"kestrune.relay.ktin", "4294967295", true, 0x6b74696e, UINT32_MAX},
      {"kestrune.relay.ktin", "4294967296", false, 0, 0},  // above 32 bits
      {"kestrune.relay.ktin", "", false, 0, 0},
      {"kestrune.relay.ktin", " 1", false, 0, 0},
      {"kestrune.relay.ktin", "+1", false, 0, 0},
      {"kestrune.relay.ktin", "-1", false, 0, 0},
      {"kestrune.relay.ktin", "1x", false, 0, 0},
      {"kestrune.relay.kti", "1", false, 0, 0},  // not four characters
      {"kestrune.relay.ktinn", "1", false, 0, 0},
      {"kestrune.other.ktin", "1", false, 0, 0},
  };
  for (const Relayed& r : relayed) {
    SCOPED_TRACE(std::string(r.key) + " = \"" + r.value + "\"");
    const auto parsed = live::ParseRelayedProperty(r.key, r.value);
    ASSERT_EQ(parsed.has_value(), r.parsed);
    if (!parsed) continue;
    EXPECT_EQ(parsed->selector, r.selector);
    EXPECT_EQ(parsed->value, r.number);
  }
  EXPECT_EQ(live::PublishedByToken("sink_name=x sink_properties='kestrune.bridge.token=12-ab "
                                   "kestrune.private=1'"),
            "12-ab");
  EXPECT_EQ(live::PublishedByToken("source_properties='kestrune.bridge.token=7-c'"), "7-c");
  EXPECT_EQ(live::PublishedByToken("kestrune.bridge.token=9-d"), "9-d");
  EXPECT_EQ(live::PublishedByToken("sink_name=speakers"), "");
}

}  // namespace
