// Records the voice-processed microphone to a WAV file while playing far-end speech, on a demo
// world of the simulated machine: a microphone that hears a talker and the echo of the speakers.
//
//   npm run build && KESTRUNE_HELPERS_DIR=../../build/release/bin node examples/record-microphone.mjs [out.wav] [seconds]
//
// Without KESTRUNE_HELPERS_DIR the helpers of the repository's release build are used.
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

import { VoiceAudio } from "kestrune-local-audio";

const out = process.argv[2] ?? "microphone.wav";
const seconds = Number(process.argv[3] ?? 3);

const repositoryBuild = fileURLToPath(new URL("../../../build/release/bin", import.meta.url));
const helpersDir = process.env.KESTRUNE_HELPERS_DIR || (existsSync(repositoryBuild) ? repositoryBuild : undefined);

// The demo world: the talker is a 300 Hz tone with a little noise; the speakers' sound reaches the
// microphone 30 ms later at half its level, and voice processing removes it.
const dir = mkdtempSync(join(tmpdir(), "kestrune-example-"));
const world = join(dir, "world.json");
writeFileSync(
  world,
  JSON.stringify({
    devices: [
      { uid: "speakers", name: "Speakers", output: { channels: 2 } },
      {
        uid: "desk-mic",
        name: "Desk Microphone",
        input: { channels: 1 },
        signal: { type: "sine", frequency: 300, amplitude: 0.2 },
        echo: { from: "speakers", delayMs: 30, gain: 0.5 },
      },
    ],
  }),
);

const voice = new VoiceAudio({ helpersDir, env: { KESTRUNE_PLATFORM_WORLD: world } });
try {
  const caps = await voice.capabilities();
  console.log(`helper stream version ${caps.streamVersion}, outside reader: ${caps.virtualMicExternalReader}`);
  const input = (await voice.inputs()).find((i) => i.isDefault);
  if (!input) throw new Error("no microphone");
  console.log(`recording ${input.name} for ${seconds} s`);

  const stream = await voice.start(input.uid);
  stream.on("error", (error) => console.error(`stream error: ${error.message}`));
  let queued = 0;
  stream.on("playback-queued", () => ++queued);

  // Far-end speech: a 1 kHz tone at 24 kHz for the whole recording.
  const rate = 24000;
  const far = new Int16Array(rate * seconds);
  for (let i = 0; i < far.length; ++i) far[i] = Math.round(6000 * Math.sin((2 * Math.PI * 1000 * i) / rate));
  stream.play("speech", far, rate);

  const chunks = [];
  let samples = 0;
  setTimeout(() => void stream.stop(), seconds * 1000);
  for await (const frames of stream.frames) {
    chunks.push(frames);
    samples += frames.length;
  }
  console.log(`${samples} samples (${(samples / 16000).toFixed(2)} s), ${queued} blocks played`);
  writeFileSync(out, wav(chunks, samples, 16000));
  console.log(`wrote ${out}`);
} finally {
  rmSync(dir, { recursive: true, force: true });
}

// A 16-bit mono WAV file of the chunks.
function wav(chunks, samples, rate) {
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + 2 * samples, 4);
  header.write("WAVEfmt ", 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20); // PCM
  header.writeUInt16LE(1, 22); // mono
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(2 * rate, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36);
  header.writeUInt32LE(2 * samples, 40);
  const data = chunks.map((c) => Buffer.from(c.buffer, c.byteOffset, c.byteLength));
  return Buffer.concat([header, ...data]);
}
