// Playback on the voice helper's standard input: PCM split into blocks of at most 100 ms, sent
// as JSON "play" commands (base64 PCM) or as binary media frames (a 12-byte header, then PCM).
import { endianness } from "node:os";

const bigEndianHost = endianness() === "BE";

export const MIN_RATE = 8000;
export const MAX_RATE = 48000;
const HEADER_BYTES = 12;
const PLAY_END = '"}\n';

/** The little-endian bytes of the samples; a view of them where the host is little-endian. */
export function littleEndian(samples: Int16Array): Buffer {
  const view = Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength);
  return bigEndianHost ? Buffer.from(view).swap16() : view;
}

/** The samples per block: 100 ms at the rate. */
export function blockSamples(rate: number): number {
  return Math.floor(rate / 10);
}

/**
 * JSON "play" commands, one line per block of `blockBytes` of the PCM, in one buffer:
 * `{"type":"play","id":1,"rate":16000,"pcm":"<base64>"}`. Base64 needs no escaping in JSON, so
 * the lines are put together as bytes, without a JSON text or a UTF-8 encoding of each.
 */
export function playCommands(ids: readonly number[], rate: number, pcm: Buffer, blockBytes: number): Buffer {
  const parts: string[] = [];
  let size = 0;
  for (let i = 0; i < ids.length; ++i) {
    const head = `{"type":"play","id":${ids[i] as number},"rate":${rate},"pcm":"`;
    const base64 = pcm.toString("base64", i * blockBytes, Math.min(pcm.length, (i + 1) * blockBytes));
    parts.push(head, base64, PLAY_END);
    size += head.length + base64.length + PLAY_END.length;
  }
  const bytes = Buffer.allocUnsafe(size);
  let at = 0;
  for (const part of parts) at += bytes.write(part, at, "latin1");
  return bytes;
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
