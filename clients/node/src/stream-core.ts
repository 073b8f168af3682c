// What the streams of both helpers share: the child, its PCM gathered into whole frames for the
// Readables, its event lines parsed and handed on, the wait for the ready event, and the end:
// the Readables finish, the failure or the broken protocol becomes one error, and the exit
// status is passed on.
import { HelperError, HelperFailure } from "./errors.js";
import { parseEventLine, type Shapes } from "./event-line.js";
import { HelperChild, within } from "./helper-child.js";
import { FrameAssembler, PcmReadable } from "./pcm-readable.js";

export interface PcmSetup {
  what: string; // names the stream in errors
  frameBytes: number;
  limitSamples: number;
}

export interface CoreSetup<Map> {
  program: string;
  args: readonly string[];
  env: Readonly<Record<string, string>>;
  shapes: Shapes<Map>;
  readyEvent: keyof Map & string;
  failureEvent: keyof Map & string; // an event with a "stage" key
  output: PcmSetup;
  monitor?: PcmSetup; // descriptor 3
  emit: (name: keyof Map & string, event: Map[keyof Map]) => void;
  emitError: (error: Error) => void;
  emitExit: (status: number) => void;
}

class PcmPath {
  readonly readable: PcmReadable;
  readonly assembler: FrameAssembler;
  constructor(readonly setup: PcmSetup) {
    this.readable = new PcmReadable(setup.what, setup.limitSamples);
    this.assembler = new FrameAssembler(setup.frameBytes);
    // Errors reach the consumer through the Readable itself.
  }
  take(chunk: Buffer): void {
    if (this.readable.destroyed) return;
    const samples = this.assembler.take(chunk);
    if (samples !== null) this.readable.deliver(samples);
  }
}

export class StreamCore<Map> {
  readonly output: PcmReadable;
  readonly monitor: PcmReadable | null;
  /** The exit status once the stream has ended and everything was handed on. */
  readonly ended: Promise<number>;

  private readonly outputPath: PcmPath;
  private readonly monitorPath: PcmPath | null;
  private child: HelperChild | undefined;
  private stage: string | undefined;
  private started = false; // the ready event came in time: the end is reported by events
  private gaveUp = false; // start() stopped waiting for the ready event
  private killed = false;
  private markReady: ((event: Map[keyof Map]) => void) | undefined;
  private readonly childStarted: Promise<HelperChild>;
  private resolveChild: ((child: HelperChild) => void) | undefined;

  constructor(private readonly setup: CoreSetup<Map>) {
    this.outputPath = new PcmPath(setup.output);
    this.monitorPath = setup.monitor ? new PcmPath(setup.monitor) : null;
    this.output = this.outputPath.readable;
    this.monitor = this.monitorPath?.readable ?? null;
    this.childStarted = new Promise((resolve) => {
      this.resolveChild = resolve;
    });
    this.ended = this.childStarted.then((child) => child.closed).then((status) => this.end(status));
  }

  /** Starts the helper, writes what it reads first, and waits for the ready event. */
  async start(firstInput: string | undefined, readyLimitMs: number): Promise<Map[keyof Map]> {
    const ready = new Promise<Map[keyof Map]>((resolve) => {
      this.markReady = resolve;
    });
    const monitorPath = this.monitorPath;
    const child = await HelperChild.start({
      program: this.setup.program,
      args: this.setup.args,
      env: this.setup.env,
      monitor: monitorPath !== null,
      onOutput: (chunk) => this.outputPath.take(chunk),
      onLine: (line) => this.onLine(line),
      ...(monitorPath !== null ? { onMonitor: (chunk: Buffer) => monitorPath.take(chunk) } : {}),
    });
    this.child = child;
    this.resolveChild?.(child);
    if (firstInput !== undefined) child.write(firstInput);
    const first = await within(Promise.race([ready, child.closed.then(() => null)]), readyLimitMs);
    if (first !== undefined && first !== null) return first;
    this.gaveUp = true;
    const status = first === undefined ? await this.kill() : await child.closed;
    if (this.stage !== undefined) {
      throw new HelperFailure(this.setup.program, this.stage, child.diagnostics());
    }
    throw new HelperError(
      first === undefined
        ? `${this.setup.program} did not become ready within ${readyLimitMs} ms`
        : `${this.setup.program} ended with status ${status} before it was ready`,
      child.diagnostics(),
    );
  }

  write(data: string | Uint8Array): boolean {
    return this.child?.write(data) ?? false;
  }

  get pid(): number | undefined {
    return this.child?.pid;
  }

  /** The stage of the failure the helper reported, once it did. */
  get failureStage(): string | undefined {
    return this.stage;
  }

  get exitStatus(): number | undefined {
    return this.child?.status;
  }

  /** Ends the stream by closing standard input or sending the signal; the exit status. */
  async stop(signal: NodeJS.Signals | undefined, limitMs: number): Promise<number> {
    const child = this.child;
    if (child === undefined) throw new HelperError("the stream has not started");
    if (signal !== undefined) child.signal(signal);
    else child.endInput();
    const status = await within(this.ended, limitMs);
    return status ?? this.kill();
  }

  private async kill(): Promise<number> {
    this.killed = true;
    this.child?.signal("SIGKILL");
    return this.ended;
  }

  private onLine(line: string): void {
    const parsed = parseEventLine(line, this.setup.shapes);
    if (parsed === null) return;
    if (parsed.name === this.setup.failureEvent && this.stage === undefined) {
      this.stage = (parsed.event as { stage: string }).stage;
    }
    if (parsed.name === this.setup.readyEvent && !this.gaveUp) {
      this.started = true;
      this.markReady?.(parsed.event);
    }
    this.setup.emit(parsed.name, parsed.event);
  }

  private end(status: number): number {
    this.outputPath.readable.finish();
    this.monitorPath?.readable.finish();
    if (!this.started) return status;
    const error = this.endError(status);
    if (error !== undefined) {
      try {
        this.setup.emitError(error);
      } catch (unhandled) {
        // No "error" listener: thrown where the host's other unhandled errors go, not into
        // a promise nobody may be waiting on.
        process.nextTick(() => {
          throw unhandled;
        });
      }
    }
    this.setup.emitExit(status);
    return status;
  }

  private endError(status: number): Error | undefined {
    const diagnostics = this.child?.diagnostics() ?? [];
    if (this.stage !== undefined) {
      return new HelperFailure(this.setup.program, this.stage, diagnostics);
    }
    for (const path of [this.outputPath, this.monitorPath]) {
      if (path !== null && path.assembler.pendingBytes > 0) {
        return new HelperError(
          `${this.setup.program}: ${path.setup.what} ended inside a frame ` +
            `(${path.assembler.pendingBytes} bytes)`,
          diagnostics,
        );
      }
    }
    if (status !== 0 && !this.killed) {
      return new HelperError(`${this.setup.program} exited with status ${status}`, diagnostics);
    }
    return undefined;
  }
}
