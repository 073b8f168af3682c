// Plain facts about a sound server, as a machine needs them: devices, defaults, clients and the
// streams they play. No server types leak out of here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::platform::live {

enum class Transport { kBuiltIn, kUsb, kBluetooth, kVirtualDevice };

// From a device's "device.bus" property: "usb", "bluetooth", any other bus built in, none virtual
// (null sinks, remapped and pipe devices carry none).
Transport TransportFromBus(const std::string& bus);

enum class SampleEncoding { kInt16, kInt24, kInt24In32, kInt32, kFloat32, kOther };

struct SampleFormat {
  SampleEncoding encoding = SampleEncoding::kOther;
  uint32_t sample_rate = 0;
  uint32_t channels = 0;
  bool operator==(const SampleFormat&) const = default;
};

// Properties by which this layer's own programs mark what they put on a server.
// A sink carrying kPrivateSinkProperty serves one program alone (a muting tap's holding sink, a
// bridge's feed): it is no device. A device carrying kDeviceUidProperty takes that UID, so that
// a sink and a source published together form one device. kPublishedByProperty names the
// publishing client's token (its own kPublishedByProperty); a published device counts only while
// that client is connected. A client property kRelayedPropertyPrefix + a four-character code
// relays a custom property of the devices it publishes, as a decimal 32-bit value.
inline constexpr const char* kPrivateSinkProperty = "kestrune.private";
inline constexpr const char* kDeviceUidProperty = "kestrune.device.uid";
inline constexpr const char* kPublishedByProperty = "kestrune.bridge.token";
inline constexpr const char* kRelayedPropertyPrefix = "kestrune.relay.";

// A relayed property from one client property: its selector (the key's four characters after
// kRelayedPropertyPrefix) and its value (decimal digits only, at most UINT32_MAX); none for any
// other key or a value that is not such a number.
struct RelayedProperty {
  uint32_t selector = 0;
  uint32_t value = 0;
};
std::optional<RelayedProperty> ParseRelayedProperty(const std::string& key,
                                                    const std::string& value);

// The token a module's arguments mark it with (kPublishedByProperty=<token>, ended by a space or
// a quote), "" when they carry none.
std::string PublishedByToken(const std::string& module_argument);

// A sink (output) or a source that is not a monitor (input).
struct Device {
  uint32_t index = 0;        // the server's index, unique among its kind while the device lives
  std::string name;          // the server's name
  std::string uid;           // the device's UID: kDeviceUidProperty, else the name
  std::string published_by;  // kPublishedByProperty, empty for the server's own devices
  uint32_t owner_module = UINT32_MAX;  // the module that made it, UINT32_MAX for none
  std::string description;
  std::string bus;      // "device.bus", empty when the device has none
  std::string monitor;  // a sink's monitor source, empty for a source
  Transport transport = Transport::kVirtualDevice;
  SampleFormat format;
  bool operator==(const Device&) const = default;
};

// A connection to the server: a running application.
struct Client {
  uint32_t index = 0;
  int64_t process_id = -1;               // "application.process.id", -1 when the client names none
  std::string application_name;          // "application.name", else the client's name
  std::string application_id;            // "application.id", may be empty
  std::string binary_name;               // "application.process.binary", may be empty
  std::string token;                     // its kPublishedByProperty, empty for most clients
  std::map<uint32_t, uint32_t> relayed;  // custom properties it relays, by selector
  bool operator==(const Client&) const = default;
};

// A playback stream (sink input).
struct PlaybackStreamInfo {
  uint32_t index = 0;
  uint32_t client = UINT32_MAX;  // UINT32_MAX for a stream of no client (a module's)
  uint32_t sink = 0;
  bool corked = false;
  bool operator==(const PlaybackStreamInfo&) const = default;
};

// What the server calls the two halves of a device.
struct DeviceNames {
  std::string sink;    // its output
  std::string source;  // its input
};

// A record stream (source output).
struct RecordStreamInfo {
  uint32_t index = 0;
  uint32_t client = UINT32_MAX;  // UINT32_MAX for a stream of no client (a module's)
  uint32_t source = 0;
  bool corked = false;
  bool operator==(const RecordStreamInfo&) const = default;
};

struct Snapshot {
  // What the server calls itself: "pulseaudio", or "PulseAudio (on PipeWire 0.3.65)".
  std::string server_name;
  std::vector<Device> outputs;
  std::vector<Device> inputs;
  std::string default_output;  // a device name; empty when the server has none
  std::string default_input;
  std::vector<Client> clients;
  std::vector<PlaybackStreamInfo> playback_streams;
  std::vector<RecordStreamInfo> record_streams;
};

// The server's names for the device with this UID (a half it lacks named by the UID itself).
DeviceNames NamesOf(const Snapshot& snapshot, const std::string& uid);

// Which kind of fact changed; a change callback receives these or'ed together.
enum Change : unsigned {
  kDevicesChanged = 1u << 0,
  kDefaultsChanged = 1u << 1,
  kStreamsChanged = 1u << 2,
  kClientsChanged = 1u << 3,
  kRecordStreamsChanged = 1u << 4,
};

}  // namespace kestrune::platform::live
