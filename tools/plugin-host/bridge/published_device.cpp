/*
 * Publishes the device as three server modules and takes them away again. Ownership is read from
 * the token inside each module's arguments: a module belongs to a running bridge when a connected
 * client holds the same token, and is a leftover otherwise. Publish compares the two lists before
 * loading and again afterwards, because another bridge can load modules between those steps. The
 * PublishedDevice exists before the first load and records each module index, so an early return
 * unloads through its destructor whatever was already loaded.
 */
#include "published_device.h"

#include <unistd.h>

#include <algorithm>

#include "kestrune_pulse/facts.h"
#include "kestrune_pulse/server_control.h"

namespace kestrune::plugin_host_tool {
namespace {

using platform::live::ModuleInfo;
using platform::live::ServerControl;

// The token a module of a bridge carries in its arguments, "" for any other module.
std::string TokenOf(const ModuleInfo& module) {
  return platform::live::PublishedByToken(module.argument);
}

// The UID goes unquoted into the sink and source names, where a space would end the value. The
// empty check is needed because all_of holds for an empty string.
bool IsUid(const std::string& uid) {
  return !uid.empty() && std::all_of(uid.begin(), uid.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Module arguments are parsed by the server: a name is quoted, so it must not hold quotes,
// backslashes or control characters.
bool IsQuotable(const std::string& name) {
  // The cast keeps the bytes of non-ASCII UTF-8 names from counting as negative, and so as control
  // characters, where char is signed. An empty name passes.
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '\'' || c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
}

// The bridges other than `token` whose clients are connected, and the modules of each.
struct Rival {
  std::string token;
  // The lowest module index of that bridge, which Publish compares to settle which bridge came
  // first.
  uint32_t first_module;
};

// Gives one entry per token, whatever order the modules are listed in: indices 31 and 30 with one
// token become a single rival with first_module 30. Modules whose token no client holds are
// skipped, so leftovers never count as a rival.
std::vector<Rival> Rivals(const std::vector<ModuleInfo>& modules,
                          const std::vector<std::string>& live_tokens, const std::string& token) {
  std::vector<Rival> rivals;
  for (const ModuleInfo& module : modules) {
    const std::string owner = TokenOf(module);
    if (owner.empty() || owner == token ||
        std::find(live_tokens.begin(), live_tokens.end(), owner) == live_tokens.end())
      continue;
    auto known = std::find_if(rivals.begin(), rivals.end(),
                              [&](const Rival& r) { return r.token == owner; });
    if (known == rivals.end())
      rivals.push_back({owner, module.index});
    else
      known->first_module = std::min(known->first_module, module.index);
  }
  return rivals;
}

// For the token "4711-ab" the message names process 4711. Without a dash, find returns npos and
// the whole token is shown.
std::string AnotherBridge(const std::string& name, const std::string& token) {
  // A token is "<process id>-<random>".
  return "another bridge (process " + token.substr(0, token.find('-')) + ") already publishes \"" +
         name + "\" on this sound server";
}

}  // namespace

std::unique_ptr<PublishedDevice> PublishedDevice::Publish(platform::live::Session& session,
                                                          const std::string& token,
                                                          const std::string& uid,
                                                          const std::string& name, uint32_t rate,
                                                          std::string& error) {
  if (!IsUid(uid) || !IsQuotable(name)) {
    error = "the device's UID or name cannot be published on a sound server";
    return nullptr;
  }

  // What a bridge that is gone left behind goes first.
  std::vector<std::string> live_tokens = ServerControl::ClientTokens(session);
  for (const ModuleInfo& module : ServerControl::Modules(session)) {
    const std::string owner = TokenOf(module);
    if (!owner.empty() &&
        std::find(live_tokens.begin(), live_tokens.end(), owner) == live_tokens.end())
      ServerControl::UnloadModule(session, module.index);
  }
  // The modules are listed afresh because the list used above still holds the ones just unloaded.
  if (auto rivals = Rivals(ServerControl::Modules(session), live_tokens, token); !rivals.empty()) {
    error = AnotherBridge(name, rivals.front().token);
    return nullptr;
  }

  // Follows the member order of Names: sink, feed, source, monitor.
  Names names{uid + ".output", uid + ".feed", uid, uid + ".output.monitor"};
  std::unique_ptr<PublishedDevice> device(new PublishedDevice(session, names));
  const std::string marks = std::string(platform::live::kPublishedByProperty) + "=" + token;
  // The description sits in double quotes inside the single-quoted properties argument, which is
  // why IsQuotable refuses both kinds of quote.
  const std::string published = marks + " " + platform::live::kDeviceUidProperty + "=" + uid +
                                " device.description=\"" + name + "\"";
  const std::string format = " format=float32le rate=" + std::to_string(rate) + " channels=2";
  // The order matters: the remap source names the feed's monitor as its master, so the feed must
  // be loaded first. The feed gets the private mark but no UID or description.
  const struct {
    const char* module;
    std::string arguments;
  } loads[] = {
      {"module-null-sink", "sink_name=" + names.feed + format + " sink_properties='" + marks + " " +
                               platform::live::kPrivateSinkProperty + "=1'"},
      {"module-null-sink",
       "sink_name=" + names.sink + format + " sink_properties='" + published + "'"},
      {"module-remap-source", "source_name=" + names.source + " master=" + names.feed +
                                  ".monitor channels=2 source_properties='" + published + "'"},
  };
  for (const auto& load : loads) {
    std::string reason;
    std::optional<uint32_t> module =
        ServerControl::LoadModule(session, load.module, load.arguments, reason);
    if (!module) {
      // Most likely another bridge took a name first.
      live_tokens = ServerControl::ClientTokens(session);
      auto rivals = Rivals(ServerControl::Modules(session), live_tokens, token);
      error = rivals.empty() ? "cannot publish \"" + name + "\": " + load.module + ": " + reason
                             : AnotherBridge(name, rivals.front().token);
      return nullptr;  // its destructor unloads what was loaded
    }
    // Recorded straight after the load, so that a failure of the next one still unloads this
    // module.
    device->modules_.push_back(*module);
  }

  // Started at the same time as another bridge: the one whose modules came first stays.
  live_tokens = ServerControl::ClientTokens(session);
  for (const Rival& rival : Rivals(ServerControl::Modules(session), live_tokens, token)) {
    // If this bridge's first module is 30 and the rival's is 27, this one gives way, while the
    // rival making the same comparison stays. All loads succeeded by here, so front() exists.
    if (rival.first_module < device->modules_.front()) {
      error = AnotherBridge(name, rival.token);
      return nullptr;
    }
  }
  return device;
}

PublishedDevice::~PublishedDevice() {
  // Newest first, so the remap source goes before the feed whose monitor it reads.
  for (auto module = modules_.rbegin(); module != modules_.rend(); ++module)
    ServerControl::UnloadModule(session_, *module);
}

}  // namespace kestrune::plugin_host_tool
