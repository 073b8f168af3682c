/*
 * Finds the factory of an audio server plug-in in its bundle's Info.plist, loads the executable
 * and obtains the driver interface. ReadBundleInfo only reads the property list; Load runs it
 * first, so a bundle with an unusable list is refused before any of its code is loaded. Both
 * return either their result or a text saying what went wrong. The resulting LoadedDriver holds
 * the library and one reference to the interface, and gives up both when destroyed.
 */
#include "plugin_host/plugin_bundle.h"

#include <dlfcn.h>

#include <fstream>
#include <sstream>

#include "common/private_files.h"
#include "plugin_host/plist_reader.h"

namespace kestrune::platform {

namespace {

using FactoryFunction = void* (*)(CFAllocatorRef, CFUUIDRef);

// The canonical upper-case form of a UUID string, or "" when it is not one.
std::string CanonicalUuid(const std::string& text) {
  CFStringRef string = CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
  if (string == nullptr) return "";
  CFUUIDRef uuid = CFUUIDCreateFromString(nullptr, string);
  CFRelease(string);
  if (uuid == nullptr) return "";
  CFStringRef canonical = CFUUIDCreateString(nullptr, uuid);
  CFRelease(uuid);
  // A UUID string has 36 characters, so it fits with its terminator.
  char buffer[64] = {};
  CFStringGetCString(canonical, buffer, sizeof buffer, kCFStringEncodingUTF8);
  CFRelease(canonical);
  return buffer;
}

// Made by the same CFUUIDCreateString call as CanonicalUuid's result, so the two can be compared
// as plain strings.
std::string PluginTypeUuid() {
  CFStringRef text = CFUUIDCreateString(nullptr, kAudioServerPlugInTypeUUID);
  char buffer[64] = {};
  CFStringGetCString(text, buffer, sizeof buffer, kCFStringEncodingUTF8);
  CFRelease(text);
  return buffer;
}

}  // namespace

std::variant<BundleInfo, std::string> ReadBundleInfo(const std::string& bundlePath) {
  const std::string plistPath = bundlePath + "/Contents/Info.plist";
  std::string text;
  if (!ReadPrivateFile(plistPath, text)) return "cannot read " + plistPath;
  auto parsed = ParsePlist(text);
  if (auto* problem = std::get_if<std::string>(&parsed)) return plistPath + ": " + *problem;
  const PlistValue& root = std::get<PlistValue>(parsed);

  BundleInfo info;
  info.bundlePath = bundlePath;
  // The identifier is optional; unlike the executable and the factory, its absence is no error.
  if (const PlistValue* id = root.Find("CFBundleIdentifier"); id && id->AsString()) {
    info.bundleId = *id->AsString();
  }
  const PlistValue* executable = root.Find("CFBundleExecutable");
  // A slash is refused because the name is appended to Contents/MacOS, and one like "../x" would
  // lead out of that directory.
  if (executable == nullptr || executable->AsString() == nullptr ||
      executable->AsString()->empty() || executable->AsString()->find('/') != std::string::npos) {
    return plistPath + ": CFBundleExecutable missing or not a plain file name";
  }
  info.executablePath = bundlePath + "/Contents/MacOS/" + *executable->AsString();

  // CFPlugInTypes maps the type UUID to the factories that make it.
  const PlistValue* types = root.Find("CFPlugInTypes");
  const PlistValue* factories = root.Find("CFPlugInFactories");
  if (types == nullptr || types->AsDict() == nullptr || factories == nullptr ||
      factories->AsDict() == nullptr) {
    return plistPath + ": CFPlugInTypes or CFPlugInFactories missing";
  }
  const std::string wantedType = PluginTypeUuid();
  // Follows type UUID to factory UUIDs to function name, and takes the first complete match.
  // Entries of the wrong kind are skipped, so one bad entry does not hide a good one.
  for (const auto& [type, factoryList] : *types->AsDict()) {
    if (CanonicalUuid(type) != wantedType || factoryList.AsArray() == nullptr) continue;
    for (const PlistValue& factory : *factoryList.AsArray()) {
      if (factory.AsString() == nullptr) continue;
      const std::string wantedFactory = CanonicalUuid(*factory.AsString());
      for (const auto& [uuid, name] : *factories->AsDict()) {
        // CanonicalUuid gives "" for anything malformed, so without the empty check two malformed
        // UUIDs would match each other.
        if (!wantedFactory.empty() && CanonicalUuid(uuid) == wantedFactory && name.AsString() &&
            !name.AsString()->empty()) {
          info.factoryUuid = wantedFactory;
          info.factoryName = *name.AsString();
          return info;
        }
      }
    }
  }
  return plistPath + ": no factory registered for the audio server plug-in type " + wantedType;
}

std::variant<std::unique_ptr<LoadedDriver>, std::string> LoadedDriver::Load(
    const std::string& bundlePath) {
  auto read = ReadBundleInfo(bundlePath);
  if (auto* problem = std::get_if<std::string>(&read)) return *problem;
  BundleInfo info = std::get<BundleInfo>(std::move(read));

  // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps the
  // library's symbols from resolving those of libraries loaded later.
  void* library = dlopen(info.executablePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return "cannot load " + info.executablePath + ": " + dlerror();
  auto factory = reinterpret_cast<FactoryFunction>(dlsym(library, info.factoryName.c_str()));
  if (factory == nullptr) {
    dlclose(library);
    return info.executablePath + " has no factory function " + info.factoryName;
  }
  // The object is a pointer to a pointer to its function table, hence the calls through
  // `(*object)` that pass `object` itself.
  auto** object =
      static_cast<IUnknownVTbl**>(factory(kCFAllocatorDefault, kAudioServerPlugInTypeUUID));
  if (object == nullptr) {
    dlclose(library);
    return info.factoryName + " made no object for the audio server plug-in type";
  }
  void* driver = nullptr;
  const HRESULT result = (*object)->QueryInterface(
      object, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &driver);
  // The factory's own reference is not kept; the queried interface holds one.
  (*object)->Release(object);
  // The library is closed only after the release above, since that call runs the library's own
  // code.
  if (result != S_OK || driver == nullptr) {
    dlclose(library);
    return info.factoryName + "'s object does not offer the driver interface";
  }
  return std::unique_ptr<LoadedDriver>(
      new LoadedDriver(std::move(info), library, static_cast<AudioServerPlugInDriverRef>(driver)));
}

LoadedDriver::~LoadedDriver() {
  // Release must come first: its code lies in the library that dlclose may unload.
  Table().Release(driver_);
  dlclose(library_);
}

}  // namespace kestrune::platform
