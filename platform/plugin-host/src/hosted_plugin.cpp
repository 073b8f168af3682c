/*
 * Runs a driver inside this process in the audio server's place and shows its objects to the rest
 * of the program under other IDs. Load initializes the driver, maps its object tree to a reserved
 * block of hardware IDs and starts an IO loop for its first device; Publish and Withdraw then add
 * and remove the Provider through which property calls arrive. Calls going in have their object ID
 * translated to the plug-in's own, and ID lists and notifications coming out are translated back.
 * Configuration changes the driver asks for are queued and carried out on a thread of their own.
 */
#include "kestrune_plugin_host/hosted_plugin.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "objects/object_provider.h"

namespace kestrune::platform {

namespace {

// The plug-in object's ID inside every plug-in's own object space.
constexpr AudioObjectID kPlugInObject = 1;

AudioObjectPropertyAddress Address(
    AudioObjectPropertySelector selector,
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return AudioObjectPropertyAddress{selector, scope, kAudioObjectPropertyElementMain};
}

// Properties whose values are object IDs, which cross the seam translated.
bool CarriesObjectIds(AudioObjectPropertySelector selector) {
  // GetPropertyData translates just the values of these selectors. An ID-valued property left out
  // of this list would hand callers the plug-in's own numbers, which mean nothing, or another
  // object, outside it.
  switch (selector) {
    case kAudioObjectPropertyOwner:
    case kAudioObjectPropertyOwnedObjects:
    case kAudioObjectPropertyControlList:
    case kAudioPlugInPropertyDeviceList:
    case kAudioPlugInPropertyBoxList:
    case kAudioPlugInPropertyClockDeviceList:
    case kAudioPlugInPropertyTranslateUIDToDevice:
    case kAudioPlugInPropertyTranslateUIDToBox:
    case kAudioPlugInPropertyTranslateUIDToClockDevice:
    case kAudioDevicePropertyStreams:
    case kAudioDevicePropertyRelatedDevices:
      return true;
    default:
      return false;
  }
}

// Reads a list of object IDs from the driver; empty on any failure.
std::vector<AudioObjectID> ReadIds(const LoadedDriver& driver, AudioObjectID object,
                                   const AudioObjectPropertyAddress& address) {
  const auto& table = driver.Table();
  // Asked first because many objects lack a given list, and that counts as an empty one.
  if (!table.HasProperty(driver.Ref(), object, getpid(), &address)) return {};
  UInt32 size = 0;
  if (table.GetPropertyDataSize(driver.Ref(), object, getpid(), &address, 0, nullptr, &size) != 0) {
    return {};
  }
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (ids.empty()) return {};
  UInt32 written = 0;
  if (table.GetPropertyData(driver.Ref(), object, getpid(), &address, 0, nullptr, size, &written,
                            ids.data()) != 0) {
    return {};
  }
  // The list may shrink between the two calls: a size of 12 makes room for 3 IDs, and 8 bytes
  // written leave 2.
  ids.resize(written / sizeof(AudioObjectID));
  return ids;
}

// Gives "" when the driver has no UID to offer.
std::string ReadUid(const LoadedDriver& driver, AudioObjectID device) {
  const AudioObjectPropertyAddress address = Address(kAudioDevicePropertyDeviceUID);
  CFStringRef uid = nullptr;
  UInt32 size = 0;
  if (driver.Table().GetPropertyData(driver.Ref(), device, getpid(), &address, 0, nullptr,
                                     sizeof uid, &size, &uid) != 0 ||
      uid == nullptr) {
    return "";
  }
  char buffer[512] = {};
  CFStringGetCString(uid, buffer, sizeof buffer, kCFStringEncodingUTF8);
  // The driver hands over its own reference with this property, so it is released here.
  CFRelease(uid);
  return buffer;
}

}  // namespace

// The face the object space sees. It holds no reference to the plug-in, so that withdrawing
// it only waits for the calls in flight.
class HostedPlugin::Provider final : public ObjectProvider {
 public:
  explicit Provider(HostedPlugin& plugin) : plugin_(plugin) {}
  bool Owns(AudioObjectID object) const override { return plugin_.Owns(object); }
  Boolean HasProperty(AudioObjectID object, pid_t client,
                      const AudioObjectPropertyAddress& address) override {
    return plugin_.HasProperty(object, client, address);
  }
  OSStatus IsPropertySettable(AudioObjectID object, pid_t client,
                              const AudioObjectPropertyAddress& address,
                              Boolean* out_settable) override {
    return plugin_.IsPropertySettable(object, client, address, out_settable);
  }
  OSStatus GetPropertyDataSize(AudioObjectID object, pid_t client,
                               const AudioObjectPropertyAddress& address, UInt32 qualifier_size,
                               const void* qualifier, UInt32* out_size) override {
    return plugin_.GetPropertyDataSize(object, client, address, qualifier_size, qualifier,
                                       out_size);
  }
  OSStatus GetPropertyData(AudioObjectID object, pid_t client,
                           const AudioObjectPropertyAddress& address, UInt32 qualifier_size,
                           const void* qualifier, UInt32 in_size, UInt32* out_size,
                           void* out_data) override {
    return plugin_.GetPropertyData(object, client, address, qualifier_size, qualifier, in_size,
                                   out_size, out_data);
  }
  OSStatus SetPropertyData(AudioObjectID object, pid_t client,
                           const AudioObjectPropertyAddress& address, UInt32 qualifier_size,
                           const void* qualifier, UInt32 size, const void* data) override {
    return plugin_.SetPropertyData(object, client, address, qualifier_size, qualifier, size, data);
  }
  std::vector<HostedDevice> Devices() const override {
    std::vector<HostedDevice> devices;
    // These IDs are already hardware IDs, translated when MapObjects built the list.
    for (const Device& device : plugin_.Devices()) devices.push_back({device.id, device.uid});
    return devices;
  }

 private:
  // Must outlive the provider, which is why the plug-in's destructor withdraws before it takes
  // anything down.
  HostedPlugin& plugin_;
};

// The callbacks and the owner are in place, and the change thread is running, before Load passes
// the table to Initialize, since a driver may call its host from there.
HostedPlugin::HostedPlugin(std::unique_ptr<LoadedDriver> driver) : driver_(std::move(driver)) {
  host_table_.table.PropertiesChanged = HostPropertiesChanged;
  host_table_.table.RequestDeviceConfigurationChange = HostRequestConfigurationChange;
  host_table_.owner = this;
  change_thread_ = std::thread([this] { RunConfigurationChanges(); });
}

// The order matters: the object tree can be read only from an initialized driver, and the IO loop
// needs the device that MapObjects finds. On a failure the shared pointer goes out of scope and
// the destructor stops the change thread. The result is not yet visible to others; that takes
// Publish.
std::variant<std::shared_ptr<HostedPlugin>, std::string> HostedPlugin::Load(
    const std::string& bundle_path, UInt32 buffer_frames) {
  auto loaded = LoadedDriver::Load(bundle_path);
  if (auto* problem = std::get_if<std::string>(&loaded)) return *problem;
  std::shared_ptr<HostedPlugin> plugin(
      new HostedPlugin(std::get<std::unique_ptr<LoadedDriver>>(std::move(loaded))));
  const LoadedDriver& driver = *plugin->driver_;
  const OSStatus status = driver.Table().Initialize(driver.Ref(), &plugin->host_table_.table);
  if (status != 0) {
    return bundle_path + ": Initialize failed with status " + std::to_string(status);
  }
  if (std::string problem = plugin->MapObjects(); !problem.empty()) {
    return bundle_path + ": " + problem;
  }
  // A plug-in without a device still loads, but has no IO loop, and the client methods below
  // answer for that case.
  if (plugin->plugin_device_ != 0) {
    const auto inputs =
        ReadIds(driver, plugin->plugin_device_,
                Address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput));
    const auto outputs =
        ReadIds(driver, plugin->plugin_device_,
                Address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput));
    // The first stream in each direction is used, or 0 where the device has none.
    plugin->io_ = std::make_unique<DeviceIoLoop>(driver, plugin->plugin_device_,
                                                 inputs.empty() ? 0 : inputs[0],
                                                 outputs.empty() ? 0 : outputs[0], buffer_frames);
  }
  return plugin;
}

std::string HostedPlugin::MapObjects() {
  // The tree, breadth first from the plug-in object through the owned-object lists.
  plugin_objects_ = {kPlugInObject};
  // The vector grows while it is walked, so the loop goes by index and reads the size anew each
  // time. The search before the push keeps an object listed by two owners, or a loop of owners,
  // from being visited twice.
  for (std::size_t i = 0; i < plugin_objects_.size(); ++i) {
    for (const AudioObjectID child :
         ReadIds(*driver_, plugin_objects_[i], Address(kAudioObjectPropertyOwnedObjects))) {
      if (child != kAudioObjectUnknown && std::find(plugin_objects_.begin(), plugin_objects_.end(),
                                                    child) == plugin_objects_.end()) {
        plugin_objects_.push_back(child);
      }
    }
  }
  const auto count = static_cast<UInt32>(plugin_objects_.size());
  // One unbroken block, handed out in the order found: objects 1, 2 and 5 with a first ID of 100
  // become 100, 101 and 102. The maps are filled once, at load, so an object the driver creates
  // later has no hardware ID.
  const AudioObjectID first = ReserveObjectIds(count);
  for (UInt32 i = 0; i < count; ++i) {
    to_hardware_[plugin_objects_[i]] = first + i;
    to_plugin_[first + i] = plugin_objects_[i];
  }
  for (const AudioObjectID device :
       ReadIds(*driver_, kPlugInObject, Address(kAudioPlugInPropertyDeviceList))) {
    // The device list and the owned-object tree come from separate properties. A device missing
    // from the tree has no hardware ID to be shown under, so the load fails.
    if (!to_hardware_.count(device)) return "device " + std::to_string(device) + " is not owned";
    // The first device listed gets the IO loop; any further ones are published without it.
    if (plugin_device_ == 0) plugin_device_ = device;
    devices_.push_back(Device{to_hardware_[device], ReadUid(*driver_, device)});
  }
  return "";
}

// Taken down from the outside in. Property calls stop first, then the change thread and the IO
// loop, both of which call into the driver, and the driver goes last.
HostedPlugin::~HostedPlugin() {
  Withdraw();
  {
    LockGuard lock(change_mutex_);
    // Set under the lock so that the thread cannot check the flag, miss the wake-up and sleep on.
    // Changes still queued are dropped.
    stop_changes_ = true;
  }
  change_wake_.NotifyAll();
  change_thread_.join();
  io_.reset();
  driver_.reset();
}

// Calling it again while published does nothing. published_ has no lock of its own here, so
// Publish and Withdraw must not run at the same time.
void HostedPlugin::Publish() {
  if (published_ != nullptr) return;
  auto provider = std::make_shared<Provider>(*this);
  // The object space shares ownership of the provider; this plain pointer is kept to name it to
  // RemoveProvider later.
  published_ = provider.get();
  AddProvider(std::move(provider));
}

void HostedPlugin::Withdraw(std::vector<std::string>* unwritten) {
  // The clients leave even if the plug-in was never published, and this is where problems with
  // their recordings reach the caller. The IO loop itself stays, so the plug-in can be published
  // and given clients again.
  if (io_) io_->SetClients({}, unwritten);
  if (published_ == nullptr) return;
  RemoveProvider(published_);
  published_ = nullptr;
}

// Gives kAudioObjectUnknown for an object that was not in the tree at load; callers use that to
// tell a foreign ID from a mapped one.
AudioObjectID HostedPlugin::ToHardware(AudioObjectID plugin_object) const {
  const auto it = to_hardware_.find(plugin_object);
  return it == to_hardware_.end() ? kAudioObjectUnknown : it->second;
}

// The property methods below pass the result straight to the driver, so they expect an object for
// which Owns is true.
AudioObjectID HostedPlugin::ToPlugin(AudioObjectID hardware_object) const {
  const auto it = to_plugin_.find(hardware_object);
  return it == to_plugin_.end() ? kAudioObjectUnknown : it->second;
}

std::string HostedPlugin::SetClients(const std::vector<HostedClientSpec>& clients,
                                     std::vector<std::string>* unwritten) {
  // Clearing the clients of a plug-in without a device succeeds, as there is nothing to clear;
  // asking for one is a problem.
  if (!io_) return clients.empty() ? "" : "the plug-in has no device for clients";
  return io_->SetClients(clients, unwritten);
}

std::optional<ReadStats> HostedPlugin::ClientStats(UInt32 client_id) const {
  return io_ ? io_->Stats(client_id) : std::nullopt;
}

bool HostedPlugin::PlaybackFinished() const {
  return io_ && io_->PlaybackFinished();
}

bool HostedPlugin::Owns(AudioObjectID object) const {
  return to_plugin_.count(object) != 0;
}

// Like the other property methods, this replaces the object ID and passes on the caller's pid,
// address and the driver's answer unchanged.
Boolean HostedPlugin::HasProperty(AudioObjectID object, pid_t client,
                                  const AudioObjectPropertyAddress& address) {
  return driver_->Table().HasProperty(driver_->Ref(), ToPlugin(object), client, &address);
}

OSStatus HostedPlugin::IsPropertySettable(AudioObjectID object, pid_t client,
                                          const AudioObjectPropertyAddress& address,
                                          Boolean* out_settable) {
  return driver_->Table().IsPropertySettable(driver_->Ref(), ToPlugin(object), client, &address,
                                             out_settable);
}

OSStatus HostedPlugin::GetPropertyDataSize(AudioObjectID object, pid_t client,
                                           const AudioObjectPropertyAddress& address,
                                           UInt32 qualifier_size, const void* qualifier,
                                           UInt32* out_size) {
  return driver_->Table().GetPropertyDataSize(driver_->Ref(), ToPlugin(object), client, &address,
                                              qualifier_size, qualifier, out_size);
}

OSStatus HostedPlugin::GetPropertyData(AudioObjectID object, pid_t client,
                                       const AudioObjectPropertyAddress& address,
                                       UInt32 qualifier_size, const void* qualifier, UInt32 in_size,
                                       UInt32* out_size, void* out_data) {
  // The driver fills the caller's buffer with its own IDs, which are then replaced in place, one
  // by one.
  const OSStatus status =
      driver_->Table().GetPropertyData(driver_->Ref(), ToPlugin(object), client, &address,
                                       qualifier_size, qualifier, in_size, out_size, out_data);
  if (status == 0 && CarriesObjectIds(address.mSelector) && out_data != nullptr) {
    // Never past the caller's buffer, whatever size the plug-in reports.
    const UInt32 filled = std::min(*out_size, in_size);
    auto* bytes = static_cast<unsigned char*>(out_data);
    // Whole IDs alone are touched: with 10 bytes filled, those at offsets 0 and 4 are translated
    // and the last 2 bytes are left.
    for (UInt32 offset = 0; offset + sizeof(AudioObjectID) <= filled;
         offset += sizeof(AudioObjectID)) {
      AudioObjectID id;
      // Copied by bytes because the caller's buffer comes as a plain pointer with no promise of
      // alignment.
      std::memcpy(&id, bytes + offset, sizeof id);
      // An ID without a mapping stays as it came. That keeps the 0 of a UID lookup without a
      // match, since MapObjects never maps kAudioObjectUnknown.
      if (const AudioObjectID mapped = ToHardware(id); mapped != kAudioObjectUnknown) {
        std::memcpy(bytes + offset, &mapped, sizeof mapped);
      }
    }
  }
  return status;
}

OSStatus HostedPlugin::SetPropertyData(AudioObjectID object, pid_t client,
                                       const AudioObjectPropertyAddress& address,
                                       UInt32 qualifier_size, const void* qualifier, UInt32 size,
                                       const void* data) {
  return driver_->Table().SetPropertyData(driver_->Ref(), ToPlugin(object), client, &address,
                                          qualifier_size, qualifier, size, data);
}

OSStatus HostedPlugin::HostPropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object,
                                             UInt32 count,
                                             const AudioObjectPropertyAddress* addresses) {
  // The driver passes back the table pointer it got at Initialize. The cast to HostTable works
  // only while table is the first member of that struct.
  const HostedPlugin* self = reinterpret_cast<const HostTable*>(host)->owner;
  const AudioObjectID mapped = self->ToHardware(object);
  // This also turns away notices sent during Initialize, when the maps are still empty.
  if (mapped == kAudioObjectUnknown || addresses == nullptr) return kAudioHardwareBadObjectError;
  NotifyPropertiesChanged(mapped,
                          std::vector<AudioObjectPropertyAddress>(addresses, addresses + count));
  return kAudioHardwareNoError;
}

// Queues the request and returns at once, so a driver may ask while it holds its own locks or is
// in the middle of another call. Success means queued, not done.
OSStatus HostedPlugin::HostRequestConfigurationChange(AudioServerPlugInHostRef host,
                                                      AudioObjectID device, UInt64 action,
                                                      void* info) {
  HostedPlugin* self = reinterpret_cast<const HostTable*>(host)->owner;
  {
    LockGuard lock(self->change_mutex_);
    // The device stays in the plug-in's own numbering because it goes straight back to the driver.
    // The info pointer is handed back untouched, so the driver must keep what it points to until
    // the change is performed.
    self->changes_.push_back(ConfigurationChange{device, action, info});
  }
  self->change_wake_.NotifyOne();
  return kAudioHardwareNoError;
}

// Body of the change thread. Changes run one at a time in the order asked for, and a stop takes
// precedence over those still waiting.
void HostedPlugin::RunConfigurationChanges() {
  UniqueLock lock(change_mutex_);
  for (;;) {
    change_wake_.Wait(change_mutex_, [this]() REQUIRES(change_mutex_) {
      return stop_changes_ || !changes_.empty();
    });
    if (stop_changes_) return;
    // Copied and removed before the lock is let go, so that requests arriving during the call see
    // a queue without this entry.
    const ConfigurationChange change = changes_.front();
    changes_.pop_front();
    // The driver is called without the queue's lock: it may ask again meanwhile.
    lock.unlock();
    driver_->Table().PerformDeviceConfigurationChange(driver_->Ref(), change.device, change.action,
                                                      change.info);
    // Taken again before the queue is looked at, so a request made during the call is found by the
    // next wait without needing another wake-up.
    lock.lock();
  }
}

}  // namespace kestrune::platform
