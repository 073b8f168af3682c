// The voice helper's capabilities through the host client library. Usage: host_consumer HELPER
#include <kestrune_host/voice_audio.h>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    const auto caps = kestrune::host::VoiceAudio(argv[1]).Capabilities();
    std::printf("host client library %s: voice stream version %d\n", KESTRUNE_VERSION,
                caps.streamVersion);
    return caps.streamVersion == 2 ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
