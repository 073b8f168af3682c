// A running stream of the voice helper: the 16 kHz microphone frames (and the 48 kHz render
// monitor in the diagnostic mode) as Readables, playback on both channels, the bypass command,
// typed events, and the end of the stream.
import { HelperError } from "./errors.js";
import {
  DEFAULT_MAX_BUFFERED_MS,
  DEFAULT_READY_TIMEOUT_MS,
  DEFAULT_STOP_TIMEOUT_MS,
  type StopOptions,
  type StreamOptions,
} from "./options.js";
import type { PcmReadable } from "./pcm-readable.js";
import {
  MAX_RATE,
  MIN_RATE,
  blockSamples,
  littleEndian,
  mediaFramesBytes,
  playCommands,
  writeMediaFrame,
} from "./playback.js";
import { StreamCore } from "./stream-core.js";
import { TypedEmitter } from "./typed-emitter.js";
import { voiceEventShapes, type ProbeReadyEvent, type VoiceEvents } from "./voice-events.js";

const FRAME_BYTES = 320; // 10 ms at 16 kHz
const MONITOR_BYTES = 960; // 10 ms at 48 kHz

export type PlaybackChannel = "speech" | "media";

export interface VoiceStreamOptions extends StreamOptions {
  /** "--stream-diagnostic": the render monitor on descriptor 3 and the bypass command. */
  diagnostic?: boolean;
}

export interface PlayOptions {
  /**
   * Media only: ask for a "playback-queued" event for each block (default true). Speech blocks
   * are always acknowledged.
   */
  acknowledge?: boolean;
}

/** The events of a voice stream: each helper event, then "error" and "exit" (the status). */
export type VoiceStreamEvents = { [Name in keyof VoiceEvents]: [event: VoiceEvents[Name]] } & {
  error: [error: Error];
  exit: [status: number];
};

export class VoiceStream extends TypedEmitter<VoiceStreamEvents> {
  /** The microphone, voice-processed, 16 kHz mono: Int16Arrays of whole 10 ms frames. */
  readonly frames: PcmReadable;
  /** Diagnostic mode: the output mix, 48 kHz mono, in whole 10 ms frames; null otherwise. */
  readonly monitor: PcmReadable | null;
  readonly diagnostic: boolean;
  private readyEvent!: ProbeReadyEvent;

  private readonly core: StreamCore<VoiceEvents>;
  private nextId = 1;
  private readonly bypassReplies: Array<{
    resolve: (enabled: boolean) => void;
    reject: (error: Error) => void;
  }> = [];

  private constructor(program: string, env: Readonly<Record<string, string>>, options: VoiceStreamOptions) {
    super();
    this.diagnostic = options.diagnostic === true;
    const bufferedMs = options.maxBufferedMs ?? DEFAULT_MAX_BUFFERED_MS;
    this.core = new StreamCore<VoiceEvents>({
      program,
      args: [this.diagnostic ? "--stream-diagnostic" : "--stream"],
      env,
      shapes: voiceEventShapes,
      readyEvent: "probe-ready",
      failureEvent: "capture-failed",
      output: { what: "frames", frameBytes: FRAME_BYTES, limitSamples: (16 * bufferedMs) | 0 },
      ...(this.diagnostic
        ? { monitor: { what: "monitor", frameBytes: MONITOR_BYTES, limitSamples: (48 * bufferedMs) | 0 } }
        : {}),
      emit: (name, event) => {
        if (name === "diagnostic-bypass") {
          this.bypassReplies.shift()?.resolve((event as VoiceEvents["diagnostic-bypass"]).enabled);
        }
        this.emit(name, event as never);
      },
      emitError: (error) => this.emit("error", error),
      emitExit: (status) => this.emit("exit", status),
    });
    this.frames = this.core.output;
    this.monitor = this.core.monitor;
    void this.core.ended.then(() => this.refuseBypassReplies());
  }

  /** @internal Started by VoiceAudio.start. */
  static async open(
    program: string,
    env: Readonly<Record<string, string>>,
    inputUid: string,
    options: VoiceStreamOptions,
  ): Promise<VoiceStream> {
    const stream = new VoiceStream(program, env, options);
    const startLine = `${JSON.stringify({ inputUID: inputUid })}\n`;
    stream.readyEvent = (await stream.core.start(
      startLine,
      options.readyTimeoutMs ?? DEFAULT_READY_TIMEOUT_MS,
    )) as ProbeReadyEvent;
    return stream;
  }

  /** The "probe-ready" event the stream started with. */
  get ready(): ProbeReadyEvent {
    return this.readyEvent;
  }

  /** The helper's process id. */
  get pid(): number | undefined {
    return this.core.pid;
  }

  /** The stage of the failure the helper reported, if it did. */
  get failureStage(): string | undefined {
    return this.core.failureStage;
  }

  /**
   * Plays 16-bit mono PCM at 8000 to 48000 Hz on a channel, split into blocks of at most 100 ms:
   * JSON "play" commands on the speech channel, binary frames on the media channel. Returns the
   * ids of the blocks, which "playback-queued" events name. Throws a RangeError for a rate out of
   * range.
   */
  play(channel: PlaybackChannel, samples: Int16Array, rate: number, options: PlayOptions = {}): number[] {
    if (!Number.isInteger(rate) || rate < MIN_RATE || rate > MAX_RATE) {
      throw new RangeError(`a rate from ${MIN_RATE} to ${MAX_RATE} Hz is needed, not ${rate}`);
    }
    if (channel !== "speech" && channel !== "media") {
      throw new RangeError(`the channel is "speech" or "media", not ${String(channel)}`);
    }
    const block = blockSamples(rate);
    const pcm = littleEndian(samples);
    const blocks = Math.ceil(samples.length / block);
    const ids: number[] = [];
    for (let i = 0; i < blocks; ++i) ids.push(this.takeId());
    if (blocks === 0) return ids;
    if (channel === "speech") {
      this.core.write(playCommands(ids, rate, pcm, 2 * block));
    } else {
      const acknowledge = options.acknowledge ?? true;
      const frames = Buffer.allocUnsafe(mediaFramesBytes(blocks, pcm.length));
      let at = 0;
      for (let i = 0; i < blocks; ++i) {
        const part = pcm.subarray(2 * i * block, 2 * (i + 1) * block);
        at += writeMediaFrame(frames, at, ids[i] as number, rate, part, acknowledge);
      }
      this.core.write(frames);
    }
    return ids;
  }

  /** Drops what is queued on the channel and stops it. */
  stopPlayback(channel: PlaybackChannel): void {
    this.core.write(`${JSON.stringify({ type: "stop-playback", channel })}\n`);
  }

  /**
   * Diagnostic mode only: voice processing of the input off (true) or on (false). Resolves with
   * the state the helper read back. Outside the diagnostic mode it is refused at once (the helper
   * would end the stream with "invalid-command").
   */
  setBypass(enabled: boolean): Promise<boolean> {
    if (!this.diagnostic) {
      return Promise.reject(new HelperError("the bypass command needs a diagnostic stream"));
    }
    if (this.core.exitStatus !== undefined) {
      return Promise.reject(new HelperError("the stream has ended"));
    }
    return new Promise((resolve, reject) => {
      this.bypassReplies.push({ resolve, reject });
      this.core.write(`${JSON.stringify({ type: "diagnostic-bypass", enabled })}\n`);
    });
  }

  /**
   * Ends the stream by closing the helper's standard input, or by sending the signal; resolves
   * with its exit status (0 for a normal end; 128 + the signal when the helper had to be killed
   * after the time limit).
   */
  stop(options: StopOptions = {}): Promise<number> {
    return this.core.stop(options.signal, options.timeoutMs ?? DEFAULT_STOP_TIMEOUT_MS);
  }

  private takeId(): number {
    const id = this.nextId;
    this.nextId = id >= 0xffffffff ? 1 : id + 1;
    return id;
  }

  private refuseBypassReplies(): void {
    for (const reply of this.bypassReplies.splice(0)) reply.reject(new HelperError("the stream ended"));
  }
}
