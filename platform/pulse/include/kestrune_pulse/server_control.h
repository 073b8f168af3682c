// Requests that change the server and wait for its answer: modules, stream moves, the session's
// own client properties.
//
// Threads: any thread but libpulse's main-loop thread (and not the session's callback thread
// while another request waits on it).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrune_pulse/session.h"

namespace kestrune::platform::live {

struct ModuleInfo {
  uint32_t index = 0;
  std::string name;
  std::string argument;
};

class ServerControl {
 public:
  // The modules loaded now, asked of the server (not the session's snapshot).
  static std::vector<ModuleInfo> Modules(Session& session);
  // The publishing tokens (kPublishedByProperty) of the clients connected now, asked likewise.
  static std::vector<std::string> ClientTokens(Session& session);
  // Loads a module; its index, or none with the server's one-line reason in `error`.
  static std::optional<uint32_t> LoadModule(Session& session, const std::string& name,
                                            const std::string& arguments, std::string& error);
  static bool UnloadModule(Session& session, uint32_t module);
  // The index of the sink named `name`, none when there is none.
  static std::optional<uint32_t> SinkIndex(Session& session, const std::string& name);
  // Moves a playback stream; false when the server refuses (the stream or the sink is gone).
  static bool MoveSinkInput(Session& session, uint32_t stream, uint32_t sink);
  static bool MoveSinkInput(Session& session, uint32_t stream, const std::string& sink);
  // Sets (or replaces) properties of the session's own client, as other clients see it.
  static bool UpdateOwnProperties(Session& session,
                                  const std::map<std::string, std::string>& properties);
};

}  // namespace kestrune::platform::live
