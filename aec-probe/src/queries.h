// The two one-shot queries: what the probe can do, and which applications may be tapped.
#pragma once

#include <nlohmann/json.hpp>

namespace kestrune::probe {

// {"processTree", "selectedMedia", "defaultOutput", "virtualMicExternalReader"}.
nlohmann::json Capabilities();

// {"applications": [{"pid", "name"}, ...]}: at most 128 regular applications other than the
// one that started the probe.
nlohmann::json ApplicationList();

}  // namespace kestrune::probe
