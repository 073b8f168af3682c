// The probe's results and stream events, typed, with the key tables they are read by.
import type { Shape, Shapes } from "./event-line.js";

export interface ProbeCapabilities {
  processTree: boolean;
  selectedMedia: boolean;
  /** Capture of the default output is supported. */
  defaultOutput: boolean;
  /** An outside application reads the virtual microphone. */
  virtualMicExternalReader: boolean;
}

export interface RunningApplication {
  pid: number;
  name: string;
}

export interface MediaReadyEvent {
  /** The rate of the PCM: 16000 for the capture modes, else 48000. */
  rate: number;
  channels: number;
  selectedProcessOnly: boolean;
  defaultOutput: boolean;
}
/** The raw microphone's input layout and levels. */
export interface MediaLayoutEvent {
  formatChannels: number;
  buffers: number;
  levelsDbfs: number[];
}
export interface MediaFailedEvent {
  stage: string;
}
export interface MediaClosedEvent {
  /** Every teardown call succeeded. */
  closed: boolean;
  /** The 48 kHz samples the stream delivered. */
  samples: number;
}

export interface ProbeEvents {
  "media-ready": MediaReadyEvent;
  "media-layout": MediaLayoutEvent;
  "media-failed": MediaFailedEvent;
  "media-closed": MediaClosedEvent;
}

export const probeEventShapes: Shapes<ProbeEvents> = {
  "media-ready": {
    rate: "number",
    channels: "number",
    selectedProcessOnly: "boolean",
    defaultOutput: "boolean",
  },
  "media-layout": { formatChannels: "number", buffers: "number", levelsDbfs: "numbers" },
  "media-failed": { stage: "string" },
  "media-closed": { closed: "boolean", samples: "number" },
};

export const probeCapabilitiesShape: Shape<ProbeCapabilities> = {
  processTree: "boolean",
  selectedMedia: "boolean",
  defaultOutput: "boolean",
  virtualMicExternalReader: "boolean",
};

export const applicationShape: Shape<RunningApplication> = { pid: "number", name: "string" };
