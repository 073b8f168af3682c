// The Node client package beside the C++ client library, in one run: each side streams the
// voice helper on the same world, playing 100 ms on each channel every 100 ms (speech as JSON
// commands at 16 kHz, media as binary frames at 48 kHz) and taking every frame. Each side first
// streams for a warm-up of WARM_UP_SECONDS that is not measured (start-up, first calls, the
// helper settling), then for the given seconds that are. Reported: the client process's processor
// time per second of stream (the helper is a child and not counted), each side in its own fresh
// process, rounds alternating; the package's largest event-loop delay while it streams
// (perf_hooks.monitorEventLoopDelay); and two floors beside them: bare Node doing only the pipe
// reads and writes, and idle Node doing only the 100 ms timer.
//
//   cmake --build --preset release --target voice_stream_client_bench
//   (cd clients/node && npm ci && npm run build)
//   node bench/node/voice-stream.mjs [seconds per run, default 5] [rounds, default 3]
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { monitorEventLoopDelay } from "node:perf_hooks";
import { fileURLToPath } from "node:url";

const repository = fileURLToPath(new URL("../../", import.meta.url));
const bin = process.env.KESTRUNE_HELPERS_DIR || join(repository, "build/release/bin");
const WARM_UP_SECONDS = 2;

function tone(rate, frequency) {
  const samples = new Int16Array(rate / 10);
  for (let i = 0; i < samples.length; ++i) samples[i] = Math.round(6000 * Math.sin((2 * Math.PI * frequency * i) / rate));
  return samples;
}

// One run in this process, printing its figures as one JSON line: the package ("package"), the
// least any Node client does ("floor": the helper spawned directly, its pipes read by empty
// handlers, and the same playback bytes written, prepared beforehand), the same with the frames'
// pipe read below Node's streams ("raw"), or Node with nothing but the timer that paces the
// others ("idle"). With `delay`, the event-loop delay is sampled every
// millisecond (which costs processor time of its own, so those runs are not the ones whose
// processor time is reported).
async function nodeSide(kind, seconds, delay) {
  const speech = tone(16000, 440);
  const media = tone(48000, 660);
  let samples = 0;
  let play;
  let stop;
  if (kind === "package") {
    const { VoiceAudio } = await import(join(repository, "clients/node/build/src/index.js"));
    const stream = await new VoiceAudio({ helpersDir: bin }).start("mic");
    stream.frames.on("data", (frames) => (samples += frames.length));
    stream.on("playback-queued", () => {});
    play = () => {
      stream.play("speech", speech, 16000);
      stream.play("media", media, 48000);
    };
    stop = () => stream.stop();
  } else if (kind === "idle") {
    play = () => {};
    stop = () => 0;
  } else {
    const child = spawn(join(bin, "kestrune-voice-audio"), ["--stream"]);
    if (kind === "raw") {
      // Below any stream: Node's own pipe handle calls this for each read, before the Readable
      // machinery would see the bytes. Internal to Node (no client may use it); here it only
      // shows what reading the pipe costs Node at the least.
      child.stdout._handle.onread = () => (samples += 160);
    } else {
      child.stdout.on("data", (chunk) => (samples += chunk.length / 2));
    }
    child.stderr.on("data", () => {});
    child.stdin.write('{"inputUID":"mic"}\n');
    await new Promise((resolve) => child.stderr.once("data", resolve)); // "probe-ready"
    const speechBytes = Buffer.from(speech.buffer).toString("base64");
    const mediaFrame = Buffer.alloc(12 + media.byteLength);
    mediaFrame.writeUInt8(1, 1);
    mediaFrame.writeUInt32LE(48000, 6);
    mediaFrame.writeUInt16LE(media.byteLength, 10);
    Buffer.from(media.buffer).copy(mediaFrame, 12);
    const speechLine = Buffer.from(`{"type":"play","id":1,"rate":16000,"pcm":"${speechBytes}"}\n`);
    play = () => {
      child.stdin.write(speechLine);
      child.stdin.write(mediaFrame);
    };
    stop = () => {
      child.stdin.end();
      return new Promise((resolve) => child.on("exit", resolve));
    };
  }
  const histogram = monitorEventLoopDelay({ resolution: 1 });
  const warmUpTicks = Math.round(WARM_UP_SECONDS * 10);
  const ticks = warmUpTicks + Math.round(seconds * 10);
  const playMs = [];
  let cpuStart;
  let start;
  let samplesStart = 0;
  const paced = performance.now();
  for (let tick = 0; tick < ticks; ++tick) {
    if (tick === warmUpTicks) {
      if (delay) histogram.enable();
      cpuStart = process.cpuUsage();
      start = performance.now();
      samplesStart = samples;
    }
    const before = performance.now();
    play();
    if (tick >= warmUpTicks) playMs.push(performance.now() - before);
    await new Promise((resolve) => setTimeout(resolve, paced + 100 * (tick + 1) - performance.now()));
  }
  const streamSeconds = (performance.now() - start) / 1000;
  const cpu = process.cpuUsage(cpuStart);
  histogram.disable();
  const status = await stop();
  console.log(
    JSON.stringify({
      status,
      streamSeconds,
      cpuSeconds: (cpu.user + cpu.system) / 1e6,
      samples: samples - samplesStart,
      maxDelayMs: histogram.max / 1e6,
      p99DelayMs: histogram.percentile(99) / 1e6,
      playMs: median(playMs),
      largestPlayMs: Math.max(...playMs),
    }),
  );
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function compare(seconds, rounds) {
  const dir = mkdtempSync(join(tmpdir(), "kestrune-bench-"));
  const world = join(dir, "world.json");
  writeFileSync(
    world,
    JSON.stringify({
      devices: [
        { uid: "speakers", output: { channels: 2 } },
        {
          uid: "mic",
          input: { channels: 1 },
          signal: { type: "sine", frequency: 300, amplitude: 0.2 },
          echo: { from: "speakers", delayMs: 30, gain: 0.5 },
        },
      ],
    }),
  );
  const env = { ...process.env, KESTRUNE_PLATFORM_WORLD: world };
  const run = (program, args) => {
    const result = JSON.parse(execFileSync(program, args, { env, encoding: "utf8" }).trim().split("\n").pop());
    if (result.status !== 0) throw new Error(`${program} ended with status ${result.status}`);
    result.cpuMsPerSecond = (1000 * result.cpuSeconds) / result.streamSeconds;
    return result;
  };
  const script = fileURLToPath(import.meta.url);
  const sides = {
    cpp: () => run(join(bin, "voice_stream_client_bench"), [String(seconds), String(WARM_UP_SECONDS)]),
    package: () => run(process.execPath, [script, "--node-side", "package", String(seconds)]),
    floor: () => run(process.execPath, [script, "--node-side", "floor", String(seconds)]),
    raw: () => run(process.execPath, [script, "--node-side", "raw", String(seconds)]),
    idle: () => run(process.execPath, [script, "--node-side", "idle", String(seconds)]),
    packageDelay: () => run(process.execPath, [script, "--node-side", "package", String(seconds), "delay"]),
    floorDelay: () => run(process.execPath, [script, "--node-side", "floor", String(seconds), "delay"]),
    idleDelay: () => run(process.execPath, [script, "--node-side", "idle", String(seconds), "delay"]),
  };
  const runs = Object.fromEntries(Object.keys(sides).map((name) => [name, []]));
  try {
    for (let round = 0; round < rounds; ++round) {
      const order = Object.keys(sides);
      if (round % 2 === 1) order.reverse();
      for (const name of order) runs[name].push(sides[name]());
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  const cpu = (name) => median(runs[name].map((r) => r.cpuMsPerSecond));
  const row = (label, name) =>
    `${label.padEnd(44)} ${cpu(name).toFixed(2).padStart(7)} ms/s   runs: ` +
    runs[name].map((r) => r.cpuMsPerSecond.toFixed(2)).join(", ");
  const delays = (name) =>
    `largest ${Math.max(...runs[name].map((r) => r.maxDelayMs)).toFixed(2)} ms, ` +
    `median of the runs' largest ${median(runs[name].map((r) => r.maxDelayMs)).toFixed(2)} ms, ` +
    `p99 ${median(runs[name].map((r) => r.p99DelayMs)).toFixed(2)} ms`;
  console.log(
    `${rounds} rounds of ${seconds} s streams, both channels playing, after ${WARM_UP_SECONDS} s of warm-up`,
  );
  console.log("processor time of the client process per second of stream (median of the rounds):");
  console.log(row("libkestrune-host (C++)", "cpp"));
  console.log(row("kestrune-local-audio (Node)", "package"));
  console.log(row("bare Node: the pipes read by empty handlers", "floor"));
  console.log(row("bare Node, the frames read below its streams", "raw"));
  console.log(row("idle Node: the 100 ms timer alone", "idle"));
  const ratio = (name) => (cpu(name) / cpu("cpp")).toFixed(2);
  console.log(`ratio package / C++: ${ratio("package")} (goal: at most 1.5)`);
  console.log(`ratio bare Node / C++: ${ratio("floor")}; below its streams: ${ratio("raw")}; idle: ${ratio("idle")}`);
  console.log(`event-loop delay, package:   ${delays("packageDelay")} (goal: under 5 ms)`);
  console.log(`event-loop delay, bare Node: ${delays("floorDelay")}`);
  console.log(`event-loop delay, idle Node: ${delays("idleDelay")}`);
  console.log(
    `package's play() of 100 ms on each channel: median ${median(runs.package.map((r) => r.playMs)).toFixed(3)} ms, ` +
      `largest ${Math.max(...runs.package.map((r) => r.largestPlayMs)).toFixed(2)} ms`,
  );
}

if (process.argv[2] === "--node-side") {
  await nodeSide(process.argv[3], Number(process.argv[4]), process.argv[5] === "delay");
}
else await compare(Number(process.argv[2] ?? 5), Number(process.argv[3] ?? 3));
