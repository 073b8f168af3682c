// Plain facts about a sound server, as a machine needs them: devices, defaults, clients and the
// streams they play. No server types leak out of here.
#pragma once

#include <cstdint>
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

// A sink (output) or a source that is not a monitor (input).
struct Device {
  uint32_t index = 0;  // the server's index, unique among its kind while the device lives
  std::string name;    // the server's name: the device's UID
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
  int64_t process_id = -1;       // "application.process.id", -1 when the client names none
  std::string application_name;  // "application.name", else the client's name
  std::string application_id;    // "application.id", may be empty
  std::string binary_name;       // "application.process.binary", may be empty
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

struct Snapshot {
  std::vector<Device> outputs;
  std::vector<Device> inputs;
  std::string default_output;  // a device name; empty when the server has none
  std::string default_input;
  std::vector<Client> clients;
  std::vector<PlaybackStreamInfo> playback_streams;
};

// Which kind of fact changed; a change callback receives these or'ed together.
enum Change : unsigned {
  kDevicesChanged = 1u << 0,
  kDefaultsChanged = 1u << 1,
  kStreamsChanged = 1u << 2,
  kClientsChanged = 1u << 3,
};

}  // namespace kestrune::platform::live
