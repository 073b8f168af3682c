// kestrune-voice-audio: the voice helper. One argument picks the mode: "--capabilities" and
// "--inputs" answer on standard output; "--stream" and "--stream-diagnostic" run the duplex
// stream. Every failure is one "capture-failed" event on standard error and exit status 1.
#include <fcntl.h>
#include <kestrune_platform/capture_authorization.h>

#include <cstring>
#include <string>

#include "Devices.h"
#include "Emit.h"
#include "Failure.h"
#include "Queries.h"
#include "Stream.h"

int main(int argc, char** argv) {
  using kestrune::platform::AuthorizationStatus;
  using kestrune::platform::CaptureDevice;
  const bool authorized =
      CaptureDevice::AuthorizationStatusForAudio() == AuthorizationStatus::kAuthorized;
  if (argc != 2) return 1;
  const std::string mode = argv[1];
  StreamOptions stream;
  stream.diagnostic = mode == "--stream-diagnostic";
  // Descriptor 3 is looked at only in the diagnostic mode: the host may leave it for anything.
  stream.render_monitor = stream.diagnostic && fcntl(3, F_GETFL) >= 0;
  try {
    stream.start_output = DefaultOutputDevice();
    if (mode == "--capabilities") {
      RunCapabilities(authorized, stream.start_output);
      return 0;
    }
    if (mode == "--inputs") {
      RunInputListing();
      return 0;
    }
    if ((mode != "--stream" && !stream.diagnostic) || !authorized)
      throw Failure{"unsupported-route"};
    if (!OutputSupported(stream.start_output)) throw Failure{"unsupported-route"};
  } catch (const Failure& failure) {
    Emit({{"event", "capture-failed"}, {"stage", failure.stage}}, true);
    return 1;
  }
  return RunStream(stream);
}
