// kestrune-local-audio: the Node client of the Kestrune local audio helpers.
export { AecProbe, ProbeStream, probeModeRate } from "./aec-probe.js";
export type { ProbeMode, ProbeStreamEvents, ProcessProbeMode } from "./aec-probe.js";
export { BufferOverflowError, HelperError, HelperFailure } from "./errors.js";
export { installHelpers } from "./install-helpers.js";
export type { InstalledHelpers } from "./install-helpers.js";
export { installedHelpersDir } from "./locate.js";
export type { HelperOptions, StopOptions, StreamOptions } from "./options.js";
export { PcmReadable } from "./pcm-readable.js";
export type {
  MediaClosedEvent,
  MediaFailedEvent,
  MediaLayoutEvent,
  MediaReadyEvent,
  ProbeCapabilities,
  ProbeEvents,
  RunningApplication,
} from "./probe-events.js";
export { TypedEmitter } from "./typed-emitter.js";
export type { EventMap } from "./typed-emitter.js";
export { VoiceAudio } from "./voice-audio.js";
export type {
  CaptureFailedEvent,
  DiagnosticBypassEvent,
  InputDevice,
  PlaybackQueuedEvent,
  PlaybackRenderedEvent,
  ProbeReadyEvent,
  ProbeSummaryEvent,
  VoiceCapabilities,
  VoiceEvents,
} from "./voice-events.js";
export { VoiceStream } from "./voice-stream.js";
export type { PlaybackChannel, PlayOptions, VoiceStreamEvents, VoiceStreamOptions } from "./voice-stream.js";
