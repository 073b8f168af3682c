// Helpers that are missing or misbehave, and consumers that stop pulling: clear errors in
// bounded time, bounded memory, and no helper left running.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

import {
  AecProbe,
  BufferOverflowError,
  HelperError,
  installedHelpersDir,
  VoiceAudio,
  type PcmReadable,
} from "../src/index.js";
import { alive, collect, concat, delay, fakeHelpersDir, helpersDir, voiceWorld, World } from "./fixtures.js";

const dirs: string[] = [];
after(() => {
  for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
});
function fake(name: string, helper?: string): string {
  const dir = fakeHelpersDir(name, helper);
  dirs.push(dir);
  return dir;
}

async function errorOf(call: () => Promise<unknown>): Promise<HelperError> {
  const error = await call().then(
    () => assert.fail("no error"),
    (e: unknown) => e,
  );
  assert.ok(error instanceof HelperError, String(error));
  return error;
}

describe("the helpers", () => {
  it("are found by the option, then KESTRUNE_HELPERS_DIR, then the package's folder", () => {
    const saved = process.env["KESTRUNE_HELPERS_DIR"];
    try {
      process.env["KESTRUNE_HELPERS_DIR"] = "/from/environment";
      assert.equal(new VoiceAudio({ helpersDir: "/given" }).program, "/given/kestrune-voice-audio");
      assert.equal(new AecProbe().program, "/from/environment/kestrune-aec-probe");
      delete process.env["KESTRUNE_HELPERS_DIR"];
      assert.equal(new VoiceAudio().program, join(installedHelpersDir, "kestrune-voice-audio"));
      assert.equal(installedHelpersDir, fileURLToPath(new URL("../../helpers", import.meta.url)));
    } finally {
      if (saved === undefined) delete process.env["KESTRUNE_HELPERS_DIR"];
      else process.env["KESTRUNE_HELPERS_DIR"] = saved;
    }
  });
});

describe("broken helpers", () => {
  it("give clear errors from queries in bounded time", async () => {
    const cases = [
      { fake: "missing", message: /cannot run .*kestrune-voice-audio: no such file/ },
      { fake: "not-executable", message: /cannot run .*: permission denied/ },
      { fake: "exits-at-once", message: /exited with status 3/ },
      { fake: "writes-garbage", message: /did not answer --capabilities with one line: hello/ },
      { fake: "never-answers", message: /did not answer within 500 ms/ },
      { fake: "floods-stderr", message: /answered --capabilities with something else/ },
    ];
    for (const c of cases) {
      const started = Date.now();
      const error = await errorOf(() =>
        new VoiceAudio({ helpersDir: fake(c.fake), queryTimeoutMs: 500 }).capabilities(),
      );
      assert.match(error.message, c.message, c.fake);
      assert.ok(Date.now() - started < 5000, c.fake);
    }
    const probe = new AecProbe({ helpersDir: fake("missing", "kestrune-aec-probe") });
    assert.match((await errorOf(() => probe.start("raw-microphone"))).message, /no such file/);
  });

  it("report a stream that dies inside a frame after its whole frames", async () => {
    const stream = await new VoiceAudio({ helpersDir: fake("partial-frame") }).start("mic");
    const frames = collect(stream.frames);
    const [error, status] = await Promise.all([
      new Promise<Error>((resolve) => stream.on("error", resolve)),
      new Promise<number>((resolve) => stream.on("exit", resolve)),
    ]);
    assert.equal(status, 1);
    assert.match(error.message, /frames ended inside a frame \(160 bytes\)/);
    assert.equal(concat(await frames).length, 160); // the whole frame; the half is not a frame
    assert.equal(await stream.stop(), 1);
  });

  it("reject a start that never becomes ready", async () => {
    const error = await errorOf(() =>
      new VoiceAudio({ helpersDir: fake("exits-at-once") }).start("mic", { readyTimeoutMs: 5000 }),
    );
    assert.match(error.message, /ended with status 3 before it was ready/);
    const silent = await errorOf(() =>
      new VoiceAudio({ helpersDir: fake("never-answers") }).start("mic", { readyTimeoutMs: 300 }),
    );
    assert.match(silent.message, /did not become ready within 300 ms/);
  });
});

describe("consumers", () => {
  it("that stop pulling get an error once the bound is passed, and the helper goes on", async () => {
    const world = new World(voiceWorld());
    try {
      const stream = await new VoiceAudio({ helpersDir, env: world.env }).start("mic", {
        diagnostic: true,
        maxBufferedMs: 300,
      });
      const frames: PcmReadable = stream.frames;
      // Pull a little, then stop pulling.
      const iterator = frames[Symbol.asyncIterator]();
      assert.equal(((await iterator.next()).value as Int16Array).length % 160, 0);
      stream.monitor?.destroy(); // not wanted: dropped quietly
      const [overflow] = await Promise.all([
        new Promise<Error>((resolve) => frames.on("error", resolve)),
        delay(0),
      ]);
      assert.ok(overflow instanceof BufferOverflowError);
      assert.ok(overflow.bufferedSamples <= 16 * 300 + 1600, `${overflow.bufferedSamples} samples`);
      // The helper was never held up: it still runs and ends normally.
      await delay(300);
      assert.equal(stream.failureStage, undefined);
      assert.equal(await stream.stop(), 0);
    } finally {
      world.remove();
    }
  });
});

describe("the host process", () => {
  it("takes its helpers with it when it exits", async () => {
    const world = new World(voiceWorld());
    try {
      const index = fileURLToPath(new URL("../src/index.js", import.meta.url));
      const script = `
        const { VoiceAudio } = await import(${JSON.stringify(index)});
        const stream = await new VoiceAudio({ helpersDir: ${JSON.stringify(helpersDir)},
          env: { KESTRUNE_PLATFORM_WORLD: ${JSON.stringify(world.path)} } }).start("mic");
        stream.frames.resume();
        console.log(stream.pid);
        setTimeout(() => process.exit(0), 200);`;
      const host = spawn(process.execPath, ["--input-type=module", "-e", script], {
        stdio: ["ignore", "pipe", "inherit"],
      });
      let out = "";
      host.stdout.on("data", (chunk: Buffer) => (out += chunk.toString()));
      const code = await new Promise((resolve) => host.on("close", resolve));
      assert.equal(code, 0);
      const pid = Number(out.trim());
      assert.ok(pid > 0, out);
      for (let i = 0; i < 100 && alive(pid); ++i) await delay(20);
      assert.ok(!alive(pid), "the helper still runs");
    } finally {
      world.remove();
    }
  });
});
