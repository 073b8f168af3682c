// The probe client against the real probe on test worlds: both queries, a playing process
// captured, the default output captured without the excluded application, the raw microphone
// with its layout events, a stream that ends with its process, and a failure's stage.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import {
  AecProbe,
  HelperFailure,
  probeModeRate,
  type ProbeMode,
  type ProbeStream,
} from "../src/index.js";
import { collect, concat, delay, helpersDir, sine, Sleeper, steadyLevel, World } from "./fixtures.js";

let source: Sleeper; // plays 1000 Hz
let other: Sleeper; // plays 1500 Hz
let app: Sleeper; // an application whose helper process plays 2500 Hz
let world: World;

function probeWorld(faults?: object): object {
  return {
    devices: [
      { uid: "speakers", output: { channels: 2, rate: 48000 }, bufferFrames: 480 },
      { uid: "mic", input: { channels: 2 }, signal: sine(440, 0.5) },
    ],
    defaultOutput: "speakers",
    processes: [
      { pid: source.pid, plays: sine(1000, 0.5) },
      { pid: other.pid, plays: sine(1500, 0.25) },
      { pid: app.helperPid, plays: sine(2500, 0.3) },
    ],
    applications: [{ pid: app.pid, name: "Player", policy: "regular" }],
    ...(faults ? { faults } : {}),
  };
}

before(async () => {
  [source, other, app] = await Promise.all([Sleeper.start(), Sleeper.start(), Sleeper.start(true)]);
  world = new World(probeWorld());
});
after(async () => {
  await Promise.all([source.end(), other.end(), app.end()]);
  world.remove();
});
const probe = () => new AecProbe({ helpersDir, env: world.env });

// Runs a stream for a while, stops it by end of input, and returns its PCM.
async function capture(stream: ProbeStream, ms: number): Promise<Int16Array> {
  const pcm = collect(stream.pcm);
  await delay(ms);
  assert.equal(await stream.stop(), 0);
  return concat(await pcm);
}

describe("AecProbe queries", () => {
  it("reads the capabilities and the applications, typed", async () => {
    assert.deepEqual(await probe().capabilities(), {
      processTree: true,
      selectedMedia: true,
      defaultOutput: true,
      virtualMicExternalReader: false,
    });
    assert.deepEqual(await probe().applications(), [{ pid: app.pid, name: "Player" }]);
  });
});

describe("ProbeStream", () => {
  it("captures a playing process", async () => {
    const stream = await probe().start("observe-pid", source.pid);
    assert.deepEqual(stream.ready, {
      rate: 48000,
      channels: 1,
      selectedProcessOnly: true,
      defaultOutput: false,
    });
    const pcm = await capture(stream, 500);
    assert.ok(pcm.length > 9600, `${pcm.length} samples`);
    assert.ok(Math.abs(steadyLevel(pcm, 48000, 1000) - 0.5) < 0.05);
    assert.ok(steadyLevel(pcm, 48000, 1500) < 0.02);
  });

  it("captures the default output without the excluded application", async () => {
    const stream = await probe().start("capture-default-output", app.pid);
    assert.equal(stream.rate, 16000);
    assert.equal(stream.ready.defaultOutput, true);
    const pcm = await capture(stream, 700);
    assert.ok(pcm.length >= 3200, `${pcm.length} samples`);
    assert.ok(steadyLevel(pcm, 16000, 1000) > 0.3, "another process is heard");
    assert.ok(steadyLevel(pcm, 16000, 2500) < 0.02, "the application's helper is not");
  });

  it("starts every mode at its rate", async () => {
    const modes: Array<[ProbeMode, number | undefined]> = [
      ["raw-microphone", undefined],
      ["observe-pid", source.pid],
      ["source-pid", source.pid],
      ["source-app-pid", app.pid],
      ["capture-app-pid", app.pid],
      ["route-default-output", app.pid],
      ["capture-default-output", app.pid],
    ];
    for (const [mode, pid] of modes) {
      const stream = await probe().start(mode, pid);
      assert.equal(stream.rate, probeModeRate(mode), mode);
      assert.equal(stream.ready.defaultOutput, mode.endsWith("default-output"), mode);
      stream.pcm.resume();
      assert.equal(await stream.stop(), 0, mode);
    }
  });

  it("parses the raw microphone's layout and closing events", async () => {
    const stream = await probe().start("raw-microphone");
    const layouts: number[][] = [];
    stream.on("media-layout", (event) => layouts.push(event.levelsDbfs));
    const closed = new Promise<number>((resolve) =>
      stream.on("media-closed", (event) => resolve(event.closed ? event.samples : -1)),
    );
    const pcm = collect(stream.pcm);
    while (layouts.length === 0) await delay(20);
    assert.equal(await stream.stop({ signal: "SIGINT" }), 0);
    assert.equal(layouts[0]?.length, 2); // one level per channel
    assert.equal(await closed, concat(await pcm).length);
  });

  it("ends by itself when the tapped process ends", async () => {
    const short = await Sleeper.start();
    try {
      world.write({ ...probeWorld(), processes: [{ pid: short.pid, plays: sine(1000, 0.5) }] });
      const stream = await probe().start("source-pid", short.pid);
      const exited = new Promise((resolve) => stream.on("exit", resolve));
      const pcm = collect(stream.pcm);
      await delay(200);
      await short.end();
      assert.equal(await exited, 0);
      assert.ok((await pcm).length > 0);
    } finally {
      world.write(probeWorld());
    }
  });

  it("rejects the start with the stage of the failure", async () => {
    world.write(probeWorld({ tapCreate: true }));
    try {
      await assert.rejects(probe().start("source-pid", source.pid), (error: unknown) => {
        assert.ok(error instanceof HelperFailure);
        assert.equal(error.stage, "tap-create");
        return true;
      });
      await assert.rejects(probe().start("observe-pid"), TypeError);
    } finally {
      world.write(probeWorld());
    }
  });
});
