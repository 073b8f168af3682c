// The voice client against the real helper on test worlds: both queries, a stream that plays on
// both channels with every event and each way of stopping, and failures with their stage.
import assert from "node:assert/strict";
import { once } from "node:events";
import { after, describe, it } from "node:test";

import {
  HelperFailure,
  VoiceAudio,
  type PlaybackRenderedEvent,
  type ProbeSummaryEvent,
  type VoiceStream,
  type VoiceStreamEvents,
} from "../src/index.js";
import { collect, driverBundle, helpersDir, steadyLevel, concat, voiceWorld, World } from "./fixtures.js";

const world = new World(voiceWorld());
after(() => world.remove());
const voice = () => new VoiceAudio({ helpersDir, env: world.env });

// Records every event of a stream by name, in order.
function record(stream: VoiceStream): Array<keyof VoiceStreamEvents> {
  const names: Array<keyof VoiceStreamEvents> = [];
  for (const name of [
    "playback-queued",
    "playback-rendered",
    "diagnostic-bypass",
    "probe-summary",
    "capture-failed",
    "error",
    "exit",
  ] as const) {
    stream.on(name, () => names.push(name));
  }
  return names;
}

function tone(samples: number, rate: number, frequency: number): Int16Array {
  const pcm = new Int16Array(samples);
  for (let i = 0; i < samples; ++i) {
    pcm[i] = Math.round(8000 * Math.sin((2 * Math.PI * frequency * i) / rate));
  }
  return pcm;
}

describe("VoiceAudio queries", () => {
  it("reads the capabilities and inputs, typed", async () => {
    const caps = await voice().capabilities();
    assert.deepEqual(caps, {
      streamVersion: 2,
      duplexPlayback: true,
      mediaPlayback: true,
      microphoneAuthorized: true,
      outputSupported: true,
      virtualMicExternalReader: false,
      adaptiveDuckingSupported: caps.adaptiveDuckingSupported,
    });
    assert.deepEqual(await voice().inputs(), [{ uid: "mic", name: "Mic", isDefault: true }]);
  });

  it("reports an outside reader of the virtual microphone", async () => {
    const reader = new World({
      devices: [{ uid: "speakers", output: {} }],
      plugins: [
        {
          bundle: driverBundle,
          clients: [{ clientId: 2, pid: 40002, bundleId: "com.example.meeting", reads: true }],
        },
      ],
    });
    try {
      const client = new VoiceAudio({ helpersDir, env: reader.env });
      assert.equal((await client.capabilities()).virtualMicExternalReader, true);
      assert.deepEqual(await client.inputs(), []);
    } finally {
      reader.remove();
    }
  });
});

describe("VoiceStream", () => {
  for (const signal of [undefined, "SIGTERM"] as const) {
    it(`plays speech and media, receives whole frames, ends by ${signal ?? "end of input"}`, async () => {
      const stream = await voice().start("mic", { diagnostic: true });
      assert.equal(stream.ready.rate, 16000);
      assert.equal(stream.ready.binaryMedia, true);
      const names = record(stream);
      const queued: number[] = [];
      stream.on("playback-queued", (event) => queued.push(event.id));
      const frames = collect(stream.frames);
      const monitor = collect(stream.monitor ?? assert.fail("no monitor"));

      const speech = stream.play("speech", tone(4800, 16000, 400), 16000); // 300 ms
      const media = stream.play("media", tone(7200, 24000, 600), 24000);
      assert.deepEqual(speech, [1, 2, 3]); // 100 ms blocks
      assert.deepEqual(media, [4, 5, 6]);
      assert.equal(await stream.setBypass(true), true);
      const [progress] = (await once(stream, "playback-rendered")) as [PlaybackRenderedEvent];
      assert.ok(Number.isInteger(progress.samples));
      stream.stopPlayback("media");
      const [status, [summary]] = await Promise.all([
        stream.stop(signal ? { signal } : {}),
        once(stream, "probe-summary") as Promise<[ProbeSummaryEvent]>,
      ]);
      assert.equal(status, 0);
      assert.equal(summary.closed, true);
      assert.ok(Number.isInteger(summary.mediaUnderruns));

      assert.deepEqual(queued, [...speech, ...media]);
      assert.ok(names.includes("diagnostic-bypass"));
      assert.deepEqual(names.slice(-2), ["probe-summary", "exit"]);
      assert.ok(!names.includes("error"));
      const captured = await frames;
      assert.ok(captured.every((chunk) => chunk.length % 160 === 0), "whole 10 ms frames");
      const heard = concat(captured);
      assert.ok(heard.length >= 1600, `${heard.length} samples`);
      assert.ok(steadyLevel(heard, 16000, 1000) > 0.1, "the microphone's tone");
      const rendered = await monitor;
      assert.ok(rendered.length > 0 && rendered.every((chunk) => chunk.length % 480 === 0));
      assert.equal(stream.failureStage, undefined);
    });
  }

  it("refuses the bypass outside the diagnostic mode at once and keeps streaming", async () => {
    const stream = await voice().start("mic");
    assert.equal(stream.monitor, null);
    await assert.rejects(stream.setBypass(true), /diagnostic stream/);
    assert.throws(() => stream.play("speech", new Int16Array(10), 7999), RangeError);
    stream.frames.resume();
    assert.equal(await stream.stop(), 0);
  });
});

describe("VoiceStream failures", () => {
  it("rejects the start with the stage and the helper's last lines", async () => {
    const error = await voice().start("no-such-mic").then(
      () => assert.fail("the stream started"),
      (e: unknown) => e,
    );
    assert.ok(error instanceof HelperFailure);
    assert.equal(error.stage, "invalid-input");
    assert.ok(error.diagnostics.some((line) => line.includes('"stage":"invalid-input"')));
  });

  it("emits a failure after the start with its stage and exits 1", async () => {
    const changing = new World(voiceWorld());
    try {
      const stream = await new VoiceAudio({ helpersDir, env: changing.env }).start("mic");
      stream.frames.resume();
      const failed = once(stream, "capture-failed");
      const errored = once(stream, "error");
      // Not events.once, which rejects on the "error" that comes first.
      const exited = new Promise((resolve) => stream.on("exit", resolve));
      changing.write(voiceWorld("other"));
      assert.deepEqual(await failed, [{ stage: "output-route-changed" }]);
      const [error] = (await errored) as [HelperFailure];
      assert.ok(error instanceof HelperFailure);
      assert.equal(error.stage, "output-route-changed");
      assert.ok(error.diagnostics.length > 0);
      assert.equal(await exited, 1);
      assert.equal(stream.failureStage, "output-route-changed");
      assert.equal(await stream.stop(), 1);
    } finally {
      changing.remove();
    }
  });
});
