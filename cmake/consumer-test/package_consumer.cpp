// Uses both libraries as a host application would: one frame through the echo canceller, and the
// installed helpers' queries through the client library.
#include <kestrune_aec.h>
#include <kestrune_host/aec_probe.h>
#include <kestrune_host/voice_audio.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

int main() {
  // Both versions are fixed when this program is built, so a mismatch means the header found on
  // the include path is not the one of the package under test. The later checks would then prove
  // nothing, and the program stops here.
  if (std::strcmp(KESTRUNE_VERSION, PACKAGE_VERSION) != 0) {
    std::fprintf(stderr, "header version %s, package version %s\n", KESTRUNE_VERSION,
                 PACKAGE_VERSION);
    return 1;
  }
  KestruneAecProcessor* aec = kestrune_aec_create(16000, 1);
  // The output starts at 2.0 so that a call which reports success without writing is caught:
  // out[0] would still be above the 1.0 limit tested below.
  std::vector<float> render(160, 0.1f), capture(160, 0.05f), out(160, 2.0f);
  const int32_t status =
      kestrune_aec_process(aec, render.data(), capture.data(), out.data(), 160, 160, 0);
  kestrune_aec_destroy(aec);
  if (aec == nullptr || status != 0 || out[0] > 1.0f) {
    std::fprintf(stderr, "the echo canceller did not process a frame (status %d)\n", status);
    return 1;
  }
  try {
    using namespace kestrune::host;
    const VoiceCapabilities voice = VoiceAudio(HELPER_DIR "/kestrune-voice-audio").Capabilities();
    const std::vector<InputDevice> inputs = VoiceAudio(HELPER_DIR "/kestrune-voice-audio").Inputs();
    const ProbeCapabilities probe = AecProbe(HELPER_DIR "/kestrune-aec-probe").Capabilities();
    std::printf("kestrune %s: voice stream version %d, %zu input(s), probe process tree %s\n",
                KESTRUNE_VERSION, voice.streamVersion, inputs.size(),
                probe.processTree ? "yes" : "no");
    // Exit code 0 needs all three answers at once, so a machine that lists no input device fails
    // even when both helpers run.
    return voice.streamVersion == 2 && !inputs.empty() && probe.processTree ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
