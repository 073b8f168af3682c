// Playback on the voice helper's standard input: PCM split into blocks of at most 100 ms, sent
// as JSON "play" commands (base64 PCM) or as binary media frames (a 12-byte header, then PCM).
import { endianness } from "node:os";

const bigEndianHost = endianness() === "BE";

export const MIN_RATE = 8000;
export const MAX_RATE = 48000;
const HEADER_BYTES = 12;

/** The little-endian bytes of the samples; a view of them where the host is little-endian. */
export function littleEndian(samples: Int16Array): Buffer {
  const view = Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength);
  return bigEndianHost ? Buffer.from(view).swap16() : view;
}

/** The samples per block: 100 ms at the rate. */
export function blockSamples(rate: number): number {
  return Math.floor(rate / 10);
}

export function playCommand(id: number, rate: number, pcm: Buffer, channel: "speech" | "media"): string {
  const command: Record<string, string | number> = {
    type: "play",
    id,
    rate,
    pcm: pcm.toString("base64"),
  };
  if (channel === "media") command["channel"] = "media";
  return `${JSON.stringify(command)}\n`;
}

/** A binary media frame written into `into` at `offset`; the bytes it took. */
export function writeMediaFrame(
  into: Buffer,
  offset: number,
  id: number,
  rate: number,
  pcm: Buffer,
  acknowledge: boolean,
): number {
  into[offset] = 0;
  into[offset + 1] = acknowledge ? 1 : 0;
  into.writeUInt32LE(id, offset + 2);
  into.writeUInt32LE(rate, offset + 6);
  into.writeUInt16LE(pcm.length, offset + 10);
  pcm.copy(into, offset + HEADER_BYTES);
  return HEADER_BYTES + pcm.length;
}

export function mediaFramesBytes(blocks: number, pcmBytes: number): number {
  return blocks * HEADER_BYTES + pcmBytes;
}
