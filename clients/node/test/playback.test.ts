// The speech channel's "play" commands as the helper reads them: JSON lines of base64 blocks.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { playCommands } from "../src/playback.js";

describe("speech play commands", () => {
  it("are one JSON line per block, the last block short, read from a view inside a larger buffer", () => {
    const whole = Buffer.alloc(2 + 2 * 250);
    for (let i = 0; i < whole.length; ++i) whole[i] = (i * 7) & 0xff;
    const pcm = whole.subarray(2); // 250 samples: blocks of 100, 100 and 50
    const text = playCommands([7, 8, 0xffffffff], 1000, pcm, 200).toString("latin1");
    assert.ok(text.endsWith("\n"));
    const lines = text.slice(0, -1).split("\n");
    assert.deepEqual(
      lines.map((line) => JSON.parse(line) as unknown),
      [
        { type: "play", id: 7, rate: 1000, pcm: pcm.subarray(0, 200).toString("base64") },
        { type: "play", id: 8, rate: 1000, pcm: pcm.subarray(200, 400).toString("base64") },
        { type: "play", id: 0xffffffff, rate: 1000, pcm: pcm.subarray(400).toString("base64") },
      ],
    );
    const first = pcm.subarray(0, 200).toString("base64");
    assert.equal(lines[0], `{"type":"play","id":7,"rate":1000,"pcm":"${first}"}`);
  });
});
