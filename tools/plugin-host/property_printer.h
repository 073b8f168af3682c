// Prints a hosted plug-in's object tree and every property its objects answer.
#pragma once

#include <ostream>

#include "kestrune_plugin_host/hosted_plugin.h"

namespace kestrune::plugin_host_tool {

void PrintObjectTree(const platform::HostedPlugin& plugin, std::ostream& out);

}  // namespace kestrune::plugin_host_tool
