// The host's side of kestrune-aec-probe: its two queries, typed, and its capture streams with
// typed events and their PCM.
import { arrayField, readFields } from "./event-line.js";
import { helperPath, PROBE_HELPER } from "./locate.js";
import {
  DEFAULT_MAX_BUFFERED_MS,
  DEFAULT_QUERY_TIMEOUT_MS,
  DEFAULT_READY_TIMEOUT_MS,
  DEFAULT_STOP_TIMEOUT_MS,
  type HelperOptions,
  type StopOptions,
  type StreamOptions,
} from "./options.js";
import type { PcmReadable } from "./pcm-readable.js";
import {
  applicationShape,
  probeCapabilitiesShape,
  probeEventShapes,
  type MediaReadyEvent,
  type ProbeCapabilities,
  type ProbeEvents,
  type RunningApplication,
} from "./probe-events.js";
import { malformedAnswer, runQuery } from "./query.js";
import { StreamCore } from "./stream-core.js";
import { TypedEmitter } from "./typed-emitter.js";

/** The stream modes that name a process id: the probe's options without their dashes. */
export type ProcessProbeMode =
  | "observe-pid" // one process, still heard, 48 kHz
  | "source-pid" // one process, muted while tapped, 48 kHz
  | "source-app-pid" // an application's processes, muted, 48 kHz
  | "capture-app-pid" // an application's processes, 16 kHz
  | "route-default-output" // the default output minus a process's application, muted, 48 kHz
  | "capture-default-output"; // the same, not muted, 16 kHz
/** Every stream mode; "raw-microphone" (the default input, 48 kHz) names no process. */
export type ProbeMode = "raw-microphone" | ProcessProbeMode;

const processModes: ReadonlySet<string> = new Set<ProcessProbeMode>([
  "observe-pid",
  "source-pid",
  "source-app-pid",
  "capture-app-pid",
  "route-default-output",
  "capture-default-output",
]);

/** The rate of a mode's PCM. */
export function probeModeRate(mode: ProbeMode): number {
  return mode === "capture-app-pid" || mode === "capture-default-output" ? 16000 : 48000;
}

/** The events of a probe stream: each probe event, then "error" and "exit" (the status). */
export type ProbeStreamEvents = { [Name in keyof ProbeEvents]: [event: ProbeEvents[Name]] } & {
  error: [error: Error];
  exit: [status: number];
};

export class ProbeStream extends TypedEmitter<ProbeStreamEvents> {
  /** The captured audio, mono 16-bit at `rate`, as Int16Arrays. */
  readonly pcm: PcmReadable;
  readonly mode: ProbeMode;
  private readyEvent!: MediaReadyEvent;

  private readonly core: StreamCore<ProbeEvents>;

  private constructor(
    program: string,
    env: Readonly<Record<string, string>>,
    mode: ProbeMode,
    args: string[],
    options: StreamOptions,
  ) {
    super();
    this.mode = mode;
    const bufferedMs = options.maxBufferedMs ?? DEFAULT_MAX_BUFFERED_MS;
    this.core = new StreamCore<ProbeEvents>({
      program,
      args,
      env,
      shapes: probeEventShapes,
      readyEvent: "media-ready",
      failureEvent: "media-failed",
      output: {
        what: "pcm",
        frameBytes: 2,
        limitSamples: ((probeModeRate(mode) / 1000) * bufferedMs) | 0,
      },
      emit: (name, event) => this.emit(name, event as never),
      emitError: (error) => this.emit("error", error),
      emitExit: (status) => this.emit("exit", status),
    });
    this.pcm = this.core.output;
  }

  /** @internal Started by AecProbe.start. */
  static async open(
    program: string,
    env: Readonly<Record<string, string>>,
    mode: ProbeMode,
    pid: number | undefined,
    options: StreamOptions,
  ): Promise<ProbeStream> {
    const args = [`--${mode}`];
    if (mode !== "raw-microphone") {
      if (!processModes.has(mode)) throw new RangeError(`no probe mode ${String(mode)}`);
      if (pid === undefined || !Number.isInteger(pid)) {
        throw new TypeError(`the mode ${mode} needs a process id`);
      }
      args.push(String(pid));
    }
    const stream = new ProbeStream(program, env, mode, args, options);
    // The probe reads standard input only to see its end; it is written nothing.
    stream.readyEvent = (await stream.core.start(
      undefined,
      options.readyTimeoutMs ?? DEFAULT_READY_TIMEOUT_MS,
    )) as MediaReadyEvent;
    return stream;
  }

  /** The rate of `pcm`. */
  get rate(): number {
    return this.ready.rate;
  }

  /** The "media-ready" event the stream started with. */
  get ready(): MediaReadyEvent {
    return this.readyEvent;
  }

  get pid(): number | undefined {
    return this.core.pid;
  }

  get failureStage(): string | undefined {
    return this.core.failureStage;
  }

  /**
   * Ends the stream by closing the probe's standard input, or by sending the signal; resolves
   * with its exit status. A tap stream also ends by itself when the tapped process is gone
   * ("exit" event).
   */
  stop(options: StopOptions = {}): Promise<number> {
    return this.core.stop(options.signal, options.timeoutMs ?? DEFAULT_STOP_TIMEOUT_MS);
  }
}

export class AecProbe {
  /** The path of kestrune-aec-probe that is run. */
  readonly program: string;
  private readonly env: Readonly<Record<string, string>>;
  private readonly queryTimeoutMs: number;

  constructor(options: HelperOptions = {}) {
    this.program = helperPath(PROBE_HELPER, options.helpersDir);
    this.env = { ...options.env };
    this.queryTimeoutMs = options.queryTimeoutMs ?? DEFAULT_QUERY_TIMEOUT_MS;
  }

  /** "--capabilities". */
  async capabilities(): Promise<ProbeCapabilities> {
    const answer = await this.query("--capabilities");
    const caps = readFields(answer, probeCapabilitiesShape);
    if (caps === null) throw malformedAnswer(this.program, "--capabilities", answer);
    return caps;
  }

  /** "--applications": the regular applications running, the host's own left out. */
  async applications(): Promise<RunningApplication[]> {
    const answer = await this.query("--applications");
    const entries = arrayField(answer, "applications");
    if (entries === null) throw malformedAnswer(this.program, "--applications", answer);
    return entries.map((entry) => {
      const application = readFields(entry, applicationShape);
      if (application === null) throw malformedAnswer(this.program, "--applications", answer);
      return application;
    });
  }

  /**
   * Starts a capture stream and resolves once the probe is ready ("media-ready"). Every mode but
   * "raw-microphone" names a process id. Rejects with HelperFailure when the probe fails first.
   */
  start(mode: ProbeMode, pid?: number, options: StreamOptions = {}): Promise<ProbeStream> {
    return ProbeStream.open(this.program, this.env, mode, pid, options);
  }

  private query(mode: string): Promise<unknown> {
    return runQuery(this.program, mode, this.env, this.queryTimeoutMs, "media-failed");
  }
}
