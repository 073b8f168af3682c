// What the tests share: the helpers of the C++ build, world files of the simulated machine,
// real processes to name in them, and the level of a tone in captured PCM.
import { spawn, type ChildProcess } from "node:child_process";
import { once } from "node:events";
import { existsSync, mkdtempSync, readFileSync, renameSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const repository = fileURLToPath(new URL("../../../../", import.meta.url));

/** The folder of the built helpers: KESTRUNE_HELPERS_DIR, else the release build's. */
export const helpersDir = process.env["KESTRUNE_HELPERS_DIR"] ?? join(repository, "build/release/bin");
if (!existsSync(join(helpersDir, "kestrune-voice-audio")))
  throw new Error(
    `no helpers in ${helpersDir}: build them first (cmake --preset release && cmake --build --preset ` +
      "release --target kestrune-voice-audio kestrune-aec-probe), or name their folder in KESTRUNE_HELPERS_DIR",
  );
export const driverBundle = join(helpersDir, "kestrune-audio-driver.driver");
export const fakesDir = join(repository, "host/tests/fakes");

/** A world file in a fresh folder, rewritten atomically as a running helper must see it. */
export class World {
  readonly dir = mkdtempSync(join(tmpdir(), "kestrune-node-"));
  readonly path = join(this.dir, "world.json");
  constructor(world: object) {
    this.write(world);
  }
  write(world: object): void {
    writeFileSync(`${this.path}.new`, JSON.stringify(world));
    renameSync(`${this.path}.new`, this.path);
  }
  get env(): Record<string, string> {
    return { KESTRUNE_PLATFORM_WORLD: this.path };
  }
  remove(): void {
    rmSync(this.dir, { recursive: true, force: true });
  }
}

/** A folder where a fake program stands in for a helper under the helper's name. */
export function fakeHelpersDir(fake: string, helper = "kestrune-voice-audio"): string {
  const dir = mkdtempSync(join(tmpdir(), "kestrune-fake-"));
  if (fake !== "missing") symlinkSync(join(fakesDir, fake), join(dir, helper));
  return dir;
}

export const sine = (frequency: number, amplitude: number) => ({ type: "sine", frequency, amplitude });

/** A microphone with a tone that hears the speakers, and a second output to switch to. */
export function voiceWorld(defaultOutput = "speakers"): object {
  return {
    devices: [
      { uid: "speakers", output: { channels: 2 } },
      { uid: "other", output: {} },
      {
        uid: "mic",
        name: "Mic",
        input: { channels: 1 },
        signal: sine(1000, 0.25),
        echo: { from: "speakers", delayMs: 20, gain: 0.3 },
      },
    ],
    defaultOutput,
  };
}

/** A real process that sleeps until killed; with a helper, it is a shell whose child sleeps. */
export class Sleeper {
  readonly process: ChildProcess;
  helperPid = 0;
  private constructor(process: ChildProcess) {
    this.process = process;
  }
  static async start(withHelper = false): Promise<Sleeper> {
    const child = withHelper
      ? spawn("/bin/sh", ["-c", "sleep 30 & echo $!; wait"], { stdio: ["ignore", "pipe", "ignore"] })
      : spawn("/bin/sleep", ["30"], { stdio: "ignore" });
    const sleeper = new Sleeper(child);
    if (withHelper) {
      const [line] = (await once(child.stdout as NodeJS.ReadableStream, "data")) as [Buffer];
      sleeper.helperPid = Number(line.toString().trim());
    } else {
      await once(child, "spawn");
    }
    return sleeper;
  }
  get pid(): number {
    return this.process.pid as number;
  }
  async end(): Promise<void> {
    if (this.helperPid > 0) {
      try {
        process.kill(this.helperPid, "SIGKILL");
      } catch {
        // already gone
      }
    }
    if (this.process.exitCode === null && this.process.signalCode === null) {
      this.process.kill("SIGKILL");
      await once(this.process, "close");
    }
  }
}

/** Every chunk of a Readable of Int16Arrays until it ends. */
export async function collect(readable: AsyncIterable<Int16Array>): Promise<Int16Array[]> {
  const chunks: Int16Array[] = [];
  for await (const chunk of readable) chunks.push(chunk);
  return chunks;
}

export function concat(chunks: readonly Int16Array[]): Int16Array {
  const all = new Int16Array(chunks.reduce((n, c) => n + c.length, 0));
  let at = 0;
  for (const c of chunks) {
    all.set(c, at);
    at += c.length;
  }
  return all;
}

/** The amplitude (full scale 1.0) of the frequency's component in the samples. */
export function toneLevel(samples: Int16Array, rate: number, frequency: number): number {
  let re = 0;
  let im = 0;
  const step = (2 * Math.PI * frequency) / rate;
  for (let n = 0; n < samples.length; ++n) {
    re += (samples[n] as number) * Math.cos(step * n);
    im -= (samples[n] as number) * Math.sin(step * n);
  }
  return (2 * Math.hypot(re, im)) / samples.length / 32768;
}

/** The tone's level over the steady part: 100 ms at each end left out. */
export function steadyLevel(samples: Int16Array, rate: number, frequency: number): number {
  const skip = rate / 10;
  return toneLevel(samples.subarray(skip, samples.length - skip), rate, frequency);
}

export function delay(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** True when a process with that id runs (a zombie waiting for its reaper does not). */
export function alive(pid: number): boolean {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3) !== "Z";
  } catch {
    return false;
  }
}
