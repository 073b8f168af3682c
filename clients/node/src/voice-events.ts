// The voice helper's results and stream events, typed, with the key tables they are read by.
import type { Shape, Shapes } from "./event-line.js";

export interface VoiceCapabilities {
  streamVersion: number;
  duplexPlayback: boolean;
  mediaPlayback: boolean;
  microphoneAuthorized: boolean;
  outputSupported: boolean;
  /** An outside application reads the virtual microphone. */
  virtualMicExternalReader: boolean;
  adaptiveDuckingSupported: boolean;
}

export interface InputDevice {
  uid: string;
  name: string;
  isDefault: boolean;
}

export interface ProbeReadyEvent {
  rate: number;
  channels: number;
  streamVersion: number;
  binaryMedia: boolean;
  /** "platform-default", "adaptive-min" or "other". */
  duckingMode: string;
}
export interface PlaybackQueuedEvent {
  /** The id of the block, as play() returned it. */
  id: number;
}
export interface PlaybackRenderedEvent {
  /** Non-silent samples the output has played so far. */
  samples: number;
}
export interface DiagnosticBypassEvent {
  enabled: boolean;
}
export interface ProbeSummaryEvent {
  closed: boolean;
  mediaUnderruns: number;
}
export interface CaptureFailedEvent {
  stage: string;
}

export interface VoiceEvents {
  "probe-ready": ProbeReadyEvent;
  "playback-queued": PlaybackQueuedEvent;
  "playback-rendered": PlaybackRenderedEvent;
  "diagnostic-bypass": DiagnosticBypassEvent;
  "probe-summary": ProbeSummaryEvent;
  "capture-failed": CaptureFailedEvent;
}

export const voiceEventShapes: Shapes<VoiceEvents> = {
  "probe-ready": {
    rate: "number",
    channels: "number",
    streamVersion: "number",
    binaryMedia: "boolean",
    duckingMode: "string",
  },
  "playback-queued": { id: "number" },
  "playback-rendered": { samples: "number" },
  "diagnostic-bypass": { enabled: "boolean" },
  "probe-summary": { closed: "boolean", mediaUnderruns: "number" },
  "capture-failed": { stage: "string" },
};

export const capabilitiesShape: Shape<VoiceCapabilities> = {
  streamVersion: "number",
  duplexPlayback: "boolean",
  mediaPlayback: "boolean",
  microphoneAuthorized: "boolean",
  outputSupported: "boolean",
  virtualMicExternalReader: "boolean",
  adaptiveDuckingSupported: "boolean",
};

export const inputShape: Shape<{ uid: string; name: string; default: boolean }> = {
  uid: "string",
  name: "string",
  default: "boolean",
};
