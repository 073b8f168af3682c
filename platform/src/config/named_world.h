// The world file the environment names (KESTRUNE_PLATFORM_WORLD), for whoever takes something from
// it apart from the watcher that runs the machine: read whole and parsed with the one parser.
#pragma once

#include <string>
#include <variant>

#include "config/world.h"

namespace kestrune::platform {

// The path the environment names; "" when it names none (the built-in world serves).
std::string NamedWorldPath();

// The world in the file at `path`, or one line: "cannot read the world file <path>" or
// "the world file <path> is malformed: <problem>".
std::variant<World, std::string> ReadWorldFile(const std::string& path);

}  // namespace kestrune::platform
