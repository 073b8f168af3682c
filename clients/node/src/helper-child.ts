// A helper program run as a child process the way the helpers expect to be run: no shell, its
// own pipes on descriptors 0 to 2 (and 3 on request), every pipe read as soon as data arrives so
// the helper never meets a stalled reader, standard error split into lines, and the child killed
// when the host process exits.
import { spawn, type ChildProcess } from "node:child_process";
import { access, constants as fsConstants } from "node:fs/promises";
import { constants as osConstants } from "node:os";
import type { Readable, Writable } from "node:stream";

import { HelperError } from "./errors.js";

/** Lines of standard error longer than this are cut. */
export const MAX_LINE = 1 << 16;
/** How many of the last lines of standard error are kept for error reports. */
export const DIAGNOSTIC_LINES = 20;

export interface ChildOptions {
  program: string;
  args: readonly string[];
  env: Readonly<Record<string, string>>;
  monitor: boolean; // give the child a descriptor 3 to write to
  onOutput: (chunk: Buffer) => void;
  onLine: (line: string) => void;
  onMonitor?: (chunk: Buffer) => void;
}

// Children still running; the host process's exit ends them.
const running = new Set<ChildProcess>();
let exitHookInstalled = false;
function track(child: ChildProcess): void {
  if (!exitHookInstalled) {
    exitHookInstalled = true;
    process.once("exit", () => {
      for (const c of running) c.kill("SIGKILL");
    });
  }
  running.add(child);
}

function statusOf(code: number | null, signal: NodeJS.Signals | null): number {
  if (code !== null) return code;
  return 128 + (signal !== null ? osConstants.signals[signal] : 0);
}

export class HelperChild {
  /** The exit status once the child has exited and its pipes are closed (128 + a signal). */
  readonly closed: Promise<number>;
  /** The exit status once known. */
  status: number | undefined;

  private readonly child: ChildProcess;
  private readonly input: Writable;
  private readonly lines: string[] = [];
  private partialLine = "";
  private lineCut = false;
  private inputEnded = false;

  private constructor(child: ChildProcess, options: ChildOptions) {
    this.child = child;
    track(child);
    const [input, output, error] = [child.stdin, child.stdout, child.stderr];
    if (input === null || output === null || error === null) throw new Error("pipes are missing");
    this.input = input;
    // A helper that has gone makes writes fail with EPIPE; its exit tells the rest.
    input.on("error", () => {
      this.inputEnded = true;
    });
    // Errors of the pipes after the start end in the child's exit, which reports them.
    child.on("error", () => {});
    output.on("error", () => {});
    error.on("error", () => {});
    output.on("data", options.onOutput);
    error.setEncoding("utf8");
    error.on("data", (text: string) => this.onErrorText(text, options.onLine));
    error.on("end", () => {
      if (this.partialLine !== "") this.takeLine(this.partialLine, options.onLine);
      this.partialLine = "";
    });
    if (options.monitor) {
      const monitor = child.stdio[3] as Readable | null | undefined;
      const onMonitor = options.onMonitor;
      monitor?.on("error", () => {});
      if (monitor && onMonitor) monitor.on("data", onMonitor);
      else monitor?.resume();
    }
    this.closed = new Promise((resolve) => {
      child.once("close", (code: number | null, signal: NodeJS.Signals | null) => {
        running.delete(child);
        this.status = statusOf(code, signal);
        resolve(this.status);
      });
    });
  }

  /** Starts the program; rejects with a HelperError when it is missing or cannot be run. */
  static async start(options: ChildOptions): Promise<HelperChild> {
    try {
      await access(options.program, fsConstants.X_OK);
    } catch (error) {
      throw new HelperError(`cannot run ${options.program}: ${describe(error)}`);
    }
    const child = spawn(options.program, options.args, {
      stdio: options.monitor ? ["pipe", "pipe", "pipe", "pipe"] : ["pipe", "pipe", "pipe"],
      env: { ...process.env, ...options.env },
      shell: false,
    });
    await new Promise<void>((resolve, reject) => {
      child.once("spawn", resolve);
      child.once("error", (error) =>
        reject(new HelperError(`cannot run ${options.program}: ${describe(error)}`)),
      );
    });
    return new HelperChild(child, options);
  }

  get pid(): number | undefined {
    return this.child.pid;
  }

  /** The last lines of standard error, oldest first. */
  diagnostics(): string[] {
    return [...this.lines];
  }

  /** Queues bytes for standard input; false once the child no longer reads it. */
  write(data: string | Uint8Array): boolean {
    if (this.inputEnded || this.status !== undefined) return false;
    this.input.write(data);
    return true;
  }

  endInput(): void {
    if (this.inputEnded) return;
    this.inputEnded = true;
    this.input.end();
  }

  signal(signal: NodeJS.Signals): void {
    if (this.status === undefined) this.child.kill(signal);
  }

  /** The exit status, killing the child when it has not ended within the limit. */
  async wait(limitMs: number): Promise<number> {
    const status = await within(this.closed, limitMs);
    if (status !== undefined) return status;
    this.child.kill("SIGKILL");
    return this.closed;
  }

  private onErrorText(text: string, onLine: (line: string) => void): void {
    let start = 0;
    for (;;) {
      const end = text.indexOf("\n", start);
      if (end < 0) break;
      this.appendToLine(text.slice(start, end));
      const line = this.partialLine;
      this.partialLine = "";
      this.lineCut = false;
      this.takeLine(line, onLine);
      start = end + 1;
    }
    this.appendToLine(text.slice(start));
  }

  private appendToLine(piece: string): void {
    if (this.lineCut || piece === "") return;
    const room = MAX_LINE - this.partialLine.length;
    if (piece.length > room) {
      this.partialLine += piece.slice(0, room);
      this.lineCut = true;
    } else {
      this.partialLine += piece;
    }
  }

  private takeLine(line: string, onLine: (line: string) => void): void {
    this.lines.push(line.length > 1000 ? `${line.slice(0, 1000)}...` : line);
    if (this.lines.length > DIAGNOSTIC_LINES) this.lines.shift();
    onLine(line);
  }
}

function describe(error: unknown): string {
  if (error instanceof Error) {
    const code = (error as NodeJS.ErrnoException).code;
    const reason =
      code === "ENOENT" ? "no such file" : code === "EACCES" ? "permission denied" : error.message;
    return code !== undefined && reason !== error.message ? `${reason} (${code})` : reason;
  }
  return String(error);
}

/** The promise's value, or undefined when it has not settled within the limit. */
export async function within<T>(promise: Promise<T>, limitMs: number): Promise<T | undefined> {
  let timer: NodeJS.Timeout | undefined;
  const late = new Promise<undefined>((resolve) => {
    timer = setTimeout(resolve, limitMs, undefined);
  });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}
