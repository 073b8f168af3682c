/*
 * Finds out from a bundle's Info.plist which executable to load and which factory function makes
 * its audio server driver, then loads it. `ReadBundleInfo` does the reading and checking without
 * running plug-in code; `LoadedDriver::Load` builds on its result, opens the library, calls the
 * factory and asks the object for the driver interface. A loaded driver owns both an interface
 * reference and the library handle, and the reference has to go first because its code lives in
 * the library. Failures come back as a one-line string in the variant.
 */
#include "kestrune_plugin_host/plugin_bundle.h"

#include <dlfcn.h>

#include <fstream>
#include <sstream>

#include "common/private_files.h"
#include "plist_reader.h"

namespace kestrune::platform {

namespace {

using FactoryFunction = void* (*)(CFAllocatorRef, CFUUIDRef);

// The canonical upper-case form of a UUID string, or "" when it is not one.
std::string CanonicalUuid(const std::string& text) {
  // Going through CFUUID makes spellings comparable as strings: a lower-case UUID in the property
  // list comes out the same as its upper-case form. The 36 characters and the terminator fit the
  // buffer.
  CFStringRef string = CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
  if (string == nullptr) return "";
  CFUUIDRef uuid = CFUUIDCreateFromString(nullptr, string);
  CFRelease(string);
  if (uuid == nullptr) return "";
  CFStringRef canonical = CFUUIDCreateString(nullptr, uuid);
  CFRelease(uuid);
  char buffer[64] = {};
  CFStringGetCString(canonical, buffer, sizeof buffer, kCFStringEncodingUTF8);
  CFRelease(canonical);
  return buffer;
}

// The wanted type in the same form as `CanonicalUuid` gives, so the two can be compared directly.
std::string PluginTypeUuid() {
  CFStringRef text = CFUUIDCreateString(nullptr, kAudioServerPlugInTypeUUID);
  char buffer[64] = {};
  CFStringGetCString(text, buffer, sizeof buffer, kCFStringEncodingUTF8);
  CFRelease(text);
  return buffer;
}

}  // namespace

std::variant<BundleInfo, std::string> ReadBundleInfo(const std::string& bundle_path) {
  const std::string plist_path = bundle_path + "/Contents/Info.plist";
  std::string text;
  if (!ReadPrivateFile(plist_path, text)) return "cannot read " + plist_path;
  auto parsed = ParsePlist(text);
  if (auto* problem = std::get_if<std::string>(&parsed)) return plist_path + ": " + *problem;
  const PlistValue& root = std::get<PlistValue>(parsed);

  BundleInfo info;
  info.bundle_path = bundle_path;
  // Optional: a missing or non-string identifier leaves `bundle_id` as it was constructed.
  if (const PlistValue* id = root.Find("CFBundleIdentifier"); id && id->AsString()) {
    info.bundle_id = *id->AsString();
  }
  const PlistValue* executable = root.Find("CFBundleExecutable");
  // A slash would let the name lead out of Contents/MacOS, where the path below is meant to stay.
  if (executable == nullptr || executable->AsString() == nullptr ||
      executable->AsString()->empty() || executable->AsString()->find('/') != std::string::npos) {
    return plist_path + ": CFBundleExecutable missing or not a plain file name";
  }
  info.executable_path = bundle_path + "/Contents/MacOS/" + *executable->AsString();

  // CFPlugInTypes maps the type UUID to the factories that make it.
  const PlistValue* types = root.Find("CFPlugInTypes");
  const PlistValue* factories = root.Find("CFPlugInFactories");
  if (types == nullptr || types->AsDict() == nullptr || factories == nullptr ||
      factories->AsDict() == nullptr) {
    return plist_path + ": CFPlugInTypes or CFPlugInFactories missing";
  }
  const std::string wanted_type = PluginTypeUuid();
  // Takes the first usable factory: types in key order, then factories in the order the array
  // lists them. Unusable entries are passed over, so one bad factory does not hide a good one
  // after it.
  for (const auto& [type, factory_list] : *types->AsDict()) {
    if (CanonicalUuid(type) != wanted_type || factory_list.AsArray() == nullptr) continue;
    for (const PlistValue& factory : *factory_list.AsArray()) {
      if (factory.AsString() == nullptr) continue;
      const std::string wanted_factory = CanonicalUuid(*factory.AsString());
      for (const auto& [uuid, name] : *factories->AsDict()) {
        // The emptiness check is needed because malformed UUIDs all become "", and two of them
        // would otherwise count as a match.
        if (!wanted_factory.empty() && CanonicalUuid(uuid) == wanted_factory && name.AsString() &&
            !name.AsString()->empty()) {
          info.factory_uuid = wanted_factory;
          info.factory_name = *name.AsString();
          return info;
        }
      }
    }
  }
  return plist_path + ": no factory registered for the audio server plug-in type " + wanted_type;
}

std::variant<std::unique_ptr<LoadedDriver>, std::string> LoadedDriver::Load(
    const std::string& bundle_path) {
  auto read = ReadBundleInfo(bundle_path);
  if (auto* problem = std::get_if<std::string>(&read)) return *problem;
  BundleInfo info = std::get<BundleInfo>(std::move(read));

  // RTLD_NOW makes an unresolved symbol fail here, with a message, and not later in the middle of
  // a call. RTLD_LOCAL keeps the plug-in's symbols from serving libraries loaded afterwards.
  void* library = dlopen(info.executable_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return "cannot load " + info.executable_path + ": " + dlerror();
  auto factory = reinterpret_cast<FactoryFunction>(dlsym(library, info.factory_name.c_str()));
  if (factory == nullptr) {
    dlclose(library);
    return info.executable_path + " has no factory function " + info.factory_name;
  }
  // The factory returns a COM-style object: a pointer to a pointer to its function table, hence
  // the double indirection in the calls below.
  auto** object =
      static_cast<IUnknownVTbl**>(factory(kCFAllocatorDefault, kAudioServerPlugInTypeUUID));
  if (object == nullptr) {
    dlclose(library);
    return info.factory_name + " made no object for the audio server plug-in type";
  }
  void* driver = nullptr;
  // The query must come before the release, which may destroy the object if nothing else holds it.
  // The release comes before the result check so that both outcomes drop the factory's reference,
  // and before `dlclose`, which may unmap the code it runs.
  const HRESULT result = (*object)->QueryInterface(
      object, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &driver);
  // The factory's own reference is not kept; the queried interface holds one.
  (*object)->Release(object);
  if (result != S_OK || driver == nullptr) {
    dlclose(library);
    return info.factory_name + "'s object does not offer the driver interface";
  }
  // From here the library handle and the interface reference belong to the `LoadedDriver`.
  return std::unique_ptr<LoadedDriver>(
      new LoadedDriver(std::move(info), library, static_cast<AudioServerPlugInDriverRef>(driver)));
}

LoadedDriver::~LoadedDriver() {
  // The release runs code inside the library, so the library is closed after it.
  Table().Release(driver_);
  dlclose(library_);
}

}  // namespace kestrune::platform
