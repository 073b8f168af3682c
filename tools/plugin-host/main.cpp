// kestrune-plugin-host: loads an audio server plug-in bundle in the platform stand-in, prints
// its object tree with every property, or runs a loopback session through its device.
#include <kestrune_version.h>

#include <cstring>
#include <iostream>
#include <string>

#include "bridge/publish.h"
#include "loopback_session.h"
#include "property_printer.h"

namespace {

constexpr const char* kUsage = R"(usage:
  kestrune-plugin-host --version
  kestrune-plugin-host <bundle.driver>
      print the plug-in's object tree and every property
  kestrune-plugin-host <bundle.driver> --loopback --play <in.wav> --record <out.wav>
                       [--player-bundle-id <id>] [--reader-bundle-id <id>] [--tail-ms <ms>]
      play a WAV file into the device's output stream as one client and record the input
      stream to a WAV file as another; the bundle identifiers decide which client is trusted
  kestrune-plugin-host --publish <bundle.driver>
      publish the plug-in's device on the sound server (the live world's that
      KESTRUNE_PLATFORM_WORLD names, else the one libpulse finds) as a sink to play into and a
      source to record from, until SIGTERM or SIGINT
)";

// Ends a run with status 1 and a message on standard error; command lines rejected with the usage
// text end with 2 instead.
int Fail(const std::string& problem) {
  std::cerr << "kestrune-plugin-host: " << problem << "\n";
  return 1;
}

}  // namespace

// The first argument picks the mode: version, help and publishing are settled before anything
// else, and any other word is taken as the bundle path with options after it. Without --loopback
// the object tree is printed, and the loopback options have no effect.
int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::cout << "kestrune-plugin-host " KESTRUNE_VERSION "\n";
    return 0;
  }
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::cerr << kUsage;
    // Asking for help succeeds, while giving no argument at all is a usage error.
    return argc < 2 ? 2 : 0;
  }
  if (std::strcmp(argv[1], "--publish") == 0) {
    if (argc != 3) {
      std::cerr << kUsage;
      return 2;
    }
    return kestrune::plugin_host_tool::RunPublish(argv[2], std::cout, std::cerr);
  }
  const std::string bundle = argv[1];
  bool loopback = false;
  kestrune::plugin_host_tool::LoopbackOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the following argument and moves `i` past it, or gives null at the end of the line. It
    // stands after && below so that it runs only once the option's name has matched; a name
    // without a value then falls through to the usage text.
    const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--loopback") {
      loopback = true;
    } else if (arg == "--play" && (v = value())) {
      options.playPath = v;
    } else if (arg == "--record" && (v = value())) {
      options.recordPath = v;
    } else if (arg == "--player-bundle-id" && (v = value())) {
      options.playerBundleId = v;
    } else if (arg == "--reader-bundle-id" && (v = value())) {
      options.readerBundleId = v;
    } else if (arg == "--tail-ms" && (v = value())) {
      char* end = nullptr;
      const unsigned long ms = std::strtoul(v, &end, 10);
      // Input without digits leaves `end` at `v`, and "300ms" leaves it at the "m", so both are
      // refused. "-1" wraps to a huge unsigned value and fails the upper bound.
      if (end == v || *end != '\0' || ms > 60000) return Fail("--tail-ms takes 0..60000");
      options.tailMs = static_cast<unsigned>(ms);
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  // Checked before the bundle is loaded, so an incomplete command line never runs plug-in code.
  if (loopback && (options.playPath.empty() || options.recordPath.empty())) {
    return Fail("--loopback needs --play and --record");
  }

  auto loaded = kestrune::platform::HostedPlugin::Load(bundle);
  if (auto* problem = std::get_if<std::string>(&loaded)) return Fail(*problem);
  auto plugin = std::get<std::shared_ptr<kestrune::platform::HostedPlugin>>(std::move(loaded));
  if (!loopback) {
    kestrune::plugin_host_tool::PrintObjectTree(*plugin, std::cout);
    return 0;
  }
  // An empty string means success, so only a non-empty one becomes a failing exit status.
  if (std::string problem = kestrune::plugin_host_tool::RunLoopback(*plugin, options, std::cout);
      !problem.empty()) {
    return Fail(problem);
  }
  return 0;
}
