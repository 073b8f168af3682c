/*
 * Makes the set of hosted plug-ins match a world's "plugins" array. `ApplyPluginWorld` first reads
 * the whole array through `Reader` into plain `PluginEntry` values, so malformed input is refused
 * before a plug-in is touched. `HostEntries` then compares these with a process-wide registry
 * keyed by resolved bundle path: it withdraws what no longer fits, loads what is new and hands
 * each entry's clients over. The registry is used under one mutex, which `FindHostedPlugin`
 * shares. A static initializer registers the handler, so no explicit set-up call is needed here.
 */
#include "plugin_world.h"

#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "common/line_text.h"
#include "kestrune_common/annotated_mutex.h"
#include "objects/object_provider.h"

namespace kestrune::platform {

namespace {

using nlohmann::json;

struct PluginEntry {
  std::string bundle;  // resolved path
  UInt32 buffer_frames = 512;
  std::vector<HostedClientSpec> clients;
};

// Keeps the cycle size a plug-in was loaded with, for comparison with the next world's.
struct Hosted {
  std::shared_ptr<HostedPlugin> plugin;
  UInt32 buffer_frames;
};

// A function-local static is built on first use, so the mutex is ready even for a call made during
// static initialization.
Mutex& RegistryMutex() {
  static Mutex mutex;
  return mutex;
}

std::map<std::string, Hosted>& Registry() REQUIRES(RegistryMutex()) {
  // Allocated and never deleted, so no static destructor tears down the hosted plug-ins at process
  // exit.
  static auto* registry = new std::map<std::string, Hosted>();
  return *registry;
}

// Gives paths one spelling, since the registry and the duplicate check compare them as strings.
// Without symbolic links, `bin/a.driver` in the world `/srv/w/world.json` becomes
// `/srv/w/bin/a.driver`. With an empty `world_path`, a relative path is resolved from the current
// directory.
std::string Resolve(const std::string& path, const std::string& world_path) {
  std::filesystem::path resolved(path);
  if (resolved.is_relative() && !world_path.empty()) {
    resolved = std::filesystem::path(world_path).parent_path() / resolved;
  }
  std::error_code error;
  // The weak form accepts a path whose last parts do not exist, as with a recording still to be
  // written. If it fails, the path is tidied by its text alone.
  const auto canonical = std::filesystem::weakly_canonical(resolved, error);
  return (error ? resolved : canonical).lexically_normal().string();
}

// Reading with a "where" for every problem, so a bad world names the offending key.
struct Reader {
  std::string problem;

  bool Fail(const std::string& where, const std::string& what) {
    // Keeps the first problem; later ones do not overwrite it.
    if (problem.empty()) problem = where + ": " + what;
    return false;
  }
  bool Keys(const json& object, const std::string& where, const std::set<std::string>& allowed) {
    if (!object.is_object()) return Fail(where, "must be an object");
    for (const auto& [key, value] : object.items()) {
      // The key comes from the world file, so it is escaped to keep the problem on one line.
      // Refusing unknown keys makes a misspelt option an error where it would otherwise be
      // silently ignored.
      if (!allowed.count(key)) return Fail(where + "." + EscapeForLine(key, true), "unknown key");
    }
    return true;
  }
  bool Integer(const json& value, const std::string& where, long long low, long long high,
               long long& out) {
    if (!value.is_number_integer()) return Fail(where, "must be an integer");
    // A large unsigned value could turn negative when cast, so it is first capped at one above the
    // limit. With a limit of 8192, 18446744073709551615 becomes 8193 and fails the range check.
    // `high` must not be negative, and `high + 1` must fit a long long.
    const long long v =
        value.is_number_unsigned()
            ? static_cast<long long>(std::min<unsigned long long>(
                  value.get<unsigned long long>(), static_cast<unsigned long long>(high) + 1))
            : value.get<long long>();
    if (v < low || v > high) {
      return Fail(where, "must be between " + std::to_string(low) + " and " + std::to_string(high));
    }
    out = v;
    return true;
  }
  bool Text(const json& value, const std::string& where, std::string& out) {
    if (!value.is_string()) return Fail(where, "must be a string");
    out = value.get<std::string>();
    return true;
  }
  bool Flag(const json& value, const std::string& where, bool& out) {
    if (!value.is_boolean()) return Fail(where, "must be true or false");
    out = value.get<bool>();
    return true;
  }
  bool Number(const json& value, const std::string& where, double low, double high, double& out) {
    if (!value.is_number()) return Fail(where, "must be a number");
    out = value.get<double>();
    // Written as a negation so that NaN, which fails both comparisons, is refused. `out` has
    // already been overwritten by then, so callers must not use it after a failure.
    if (!(out >= low && out <= high)) {
      return Fail(where, "must be between " + std::to_string(low) + " and " + std::to_string(high));
    }
    return true;
  }

  bool Plays(const json& value, const std::string& where, const std::string& world_path,
             PlaySpec& out) {
    if (!Keys(value, where, {"frequency", "amplitude", "wav", "loop"})) return false;
    // A file takes precedence over a tone: with "wav" present, "frequency" and "amplitude" pass
    // the key check but are not read. "loop" in turn is read only here.
    if (value.contains("wav")) {
      if (!Text(value["wav"], where + ".wav", out.wav_path)) return false;
      out.wav_path = Resolve(out.wav_path, world_path);
      if (value.contains("loop") && !Flag(value["loop"], where + ".loop", out.loop)) return false;
      return true;
    }
    if (value.contains("frequency") &&
        !Number(value["frequency"], where + ".frequency", 1.0, 20000.0, out.frequency)) {
      return false;
    }
    return !value.contains("amplitude") ||
           Number(value["amplitude"], where + ".amplitude", 0.0, 1.0, out.amplitude);
  }

  bool Client(const json& value, const std::string& where, const std::string& world_path,
              HostedClientSpec& out) {
    if (!Keys(value, where, {"clientId", "pid", "bundleId", "running", "plays", "reads", "record"}))
      return false;
    long long number = 0;
    if (!value.contains("clientId")) return Fail(where + ".clientId", "missing");
    // Starts at 1, so a client id of 0 is refused, while a pid of 0 is accepted below.
    if (!Integer(value["clientId"], where + ".clientId", 1,
                 std::numeric_limits<std::uint32_t>::max(), number)) {
      return false;
    }
    out.client_id = static_cast<UInt32>(number);
    if (!value.contains("pid")) return Fail(where + ".pid", "missing");
    if (!Integer(value["pid"], where + ".pid", 0, std::numeric_limits<pid_t>::max(), number)) {
      return false;
    }
    out.pid = static_cast<pid_t>(number);
    if (value.contains("bundleId")) {
      std::string id;
      if (!Text(value["bundleId"], where + ".bundleId", id)) return false;
      out.bundle_id = id;
    }
    if (value.contains("running") && !Flag(value["running"], where + ".running", out.running)) {
      return false;
    }
    if (value.contains("reads") && !Flag(value["reads"], where + ".reads", out.reads)) {
      return false;
    }
    if (value.contains("record")) {
      if (!Text(value["record"], where + ".record", out.record_path)) return false;
      out.record_path = Resolve(out.record_path, world_path);
    }
    if (value.contains("plays")) {
      // Filled apart and assigned only when valid. An empty "plays" object still sets it, with the
      // defaults of `PlaySpec`.
      PlaySpec plays;
      if (!Plays(value["plays"], where + ".plays", world_path, plays)) return false;
      out.plays = plays;
    }
    return true;
  }

  bool Entry(const json& value, const std::string& where, const std::string& world_path,
             PluginEntry& out) {
    if (!Keys(value, where, {"bundle", "bufferFrames", "clients"})) return false;
    if (!value.contains("bundle")) return Fail(where + ".bundle", "missing");
    if (!Text(value["bundle"], where + ".bundle", out.bundle)) return false;
    out.bundle = Resolve(out.bundle, world_path);
    long long frames = 512;
    if (value.contains("bufferFrames") &&
        !Integer(value["bufferFrames"], where + ".bufferFrames", 16, 8192, frames)) {
      return false;
    }
    out.buffer_frames = static_cast<UInt32>(frames);
    if (!value.contains("clients")) return true;
    if (!value["clients"].is_array()) return Fail(where + ".clients", "must be an array");
    // One set per entry: a client id may recur under another bundle but not within the same one.
    std::set<UInt32> seen;
    for (std::size_t i = 0; i < value["clients"].size(); ++i) {
      // Builds the path that problems are reported under, as in `plugins[0].clients[1].clientId:
      // listed twice`.
      const std::string at = where + ".clients[" + std::to_string(i) + "]";
      HostedClientSpec client;
      if (!Client(value["clients"][i], at, world_path, client)) return false;
      if (!seen.insert(client.client_id).second) return Fail(at + ".clientId", "listed twice");
      out.clients.push_back(std::move(client));
    }
    return true;
  }
};

// Loads, keeps or unloads each bundle and gives it its clients; "" or the first problem.
std::string HostEntries(const std::vector<PluginEntry>& entries,
                        std::vector<std::string>& unwritten) {
  // Held through loading and client changes, so a lookup from another thread waits until the whole
  // world has been worked through.
  LockGuard lock(RegistryMutex());
  auto& registry = Registry();
  // Bundles no longer named, or named with another cycle size, are unloaded.
  for (auto it = registry.begin(); it != registry.end();) {
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&](const PluginEntry& e) { return e.bundle == it->first; });
    // A plug-in is not resized in place: going from 512 to 256 frames removes it here, and the
    // loop below, no longer finding it, loads it afresh.
    if (entry == entries.end() || entry->buffer_frames != it->second.buffer_frames) {
      // Withdrawn explicitly because erasing drops just the registry's reference; a caller of
      // `FindHostedPlugin` may still hold the object.
      it->second.plugin->Withdraw(&unwritten);
      it = registry.erase(it);
    } else {
      ++it;
    }
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PluginEntry& entry = entries[i];
    const std::string where = "plugins[" + std::to_string(i) + "]";
    auto found = registry.find(entry.bundle);
    if (found == registry.end()) {
      auto loaded = HostedPlugin::Load(entry.bundle, entry.buffer_frames);
      // Returning here does not roll back: bundles removed above stay removed, earlier entries
      // keep their new clients, and later entries are not reached.
      if (auto* problem = std::get_if<std::string>(&loaded)) return where + ": " + *problem;
      auto plugin = std::get<std::shared_ptr<HostedPlugin>>(std::move(loaded));
      plugin->Publish();
      // Registered before its clients are set, so a plug-in whose clients are refused stays hosted
      // and the next world finds it again without a reload.
      found = registry.emplace(entry.bundle, Hosted{plugin, entry.buffer_frames}).first;
    }
    if (std::string problem = found->second.plugin->SetClients(entry.clients, &unwritten);
        !problem.empty()) {
      return where + ".clients: " + problem;
    }
  }
  return "";
}

// The variable exists for its initializer, which runs during static initialization.
const bool registered = [] {
  SetPluginWorldHandler(ApplyPluginWorld);
  return true;
}();

}  // namespace

std::string ApplyPluginWorld(const json& plugins, const std::string& world_path) {
  if (!plugins.is_array()) return "plugins: must be an array";
  Reader reader;
  std::vector<PluginEntry> entries;
  std::set<std::string> bundles;
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    const std::string where = "plugins[" + std::to_string(i) + "]";
    PluginEntry entry;
    // Returning before `HostEntries` leaves the plug-ins hosted so far, and their clients, as they
    // were.
    if (!reader.Entry(plugins[i], where, world_path, entry)) return reader.problem;
    // Compared after resolving, so two spellings of one path count as the same bundle. The
    // registry has room for one plug-in per path.
    if (!bundles.insert(entry.bundle).second) return where + ".bundle: listed twice";
    entries.push_back(std::move(entry));
  }

  std::vector<std::string> unwritten;
  // Recordings are collected while the lock is held and printed after it is released, also when
  // hosting ended with a problem.
  const std::string problem = HostEntries(entries, unwritten);
  // A recording that met a write error is no fault of the world: it is told on stderr, where
  // the machine tells world problems, and the world still applies.
  for (const std::string& recording : unwritten) {
    std::fprintf(stderr, "kestrune-platform: plugins: %s\n", EscapeForLine(recording).c_str());
  }
  return problem;
}

std::shared_ptr<HostedPlugin> FindHostedPlugin(const std::string& bundle_path) {
  LockGuard lock(RegistryMutex());
  // The empty world path means a relative `bundle_path` is taken from the current directory, not
  // from the world file's. The returned pointer keeps the plug-in object alive even if a later
  // world withdraws it.
  const auto found = Registry().find(Resolve(bundle_path, ""));
  return found == Registry().end() ? nullptr : found->second.plugin;
}

}  // namespace kestrune::platform
