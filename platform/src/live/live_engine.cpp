// What the live machine offers the audio engine: a port over the engine's own pair of streams on
// the server.
#include "live/live_engine_port.h"
#include "live/live_machine.h"

namespace kestrune::platform {

// Takes what the port needs under the machine's lock, the running session and the input device's
// uid, and builds the port after the lock is released. No stream opens here: the port's Start does
// that, so a stream that can't open is reported there and not in out_status. The output's uid is
// taken from the caller without a lookup.
std::unique_ptr<EnginePort> LiveMachine::OpenEnginePort(AudioObjectID, const EngineDevice& output,
                                                        AudioObjectID input_device,
                                                        EngineRenderProc render, void* context,
                                                        OSStatus* out_status) {
  live::EngineStreamsConfig config;
  config.output = output.uid;
  std::shared_ptr<live::Session> session;
  {
    LockGuard lock(mutex_);
    if (!world_ || !session_) {
      *out_status = kAudioHardwareNotRunningError;
      return nullptr;
    }
    // The port shares ownership, so the session object stays alive for it even after the machine
    // detaches.
    session = session_;
    // With kAudioObjectUnknown, config.input stays empty and the port's Microphone() returns null.
    if (input_device != kAudioObjectUnknown) {
      std::optional<ObjectRef> ref = model_.ResolveLocked(input_device);
      if (!ref || ref->kind != ObjectRef::Kind::kDevice) {
        *out_status = kAudioHardwareBadDeviceError;
        return nullptr;
      }
      config.input = ref->uid;
    }
  }
  *out_status = kAudioHardwareNoError;
  return std::make_unique<LiveEnginePort>(std::move(session), std::move(config), render, context);
}

}  // namespace kestrune::platform
