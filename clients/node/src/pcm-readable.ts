// PCM from a helper's pipe as an object-mode Readable of Int16Arrays: bytes are gathered into
// whole frames, and what the consumer has not pulled yet waits in a queue with a bound, so the
// pipe is always drained and a consumer that stops pulling costs bounded memory.
import { endianness } from "node:os";
import { Readable } from "node:stream";

import { BufferOverflowError } from "./errors.js";

const bigEndianHost = endianness() === "BE";
const EMPTY = Buffer.alloc(0);

/** Gathers little-endian 16-bit PCM into whole frames of a fixed byte size. */
export class FrameAssembler {
  private pending: Buffer = EMPTY;

  constructor(private readonly frameBytes: number) {}

  /** The whole frames completed by this chunk, as samples; null when none completed. */
  take(chunk: Buffer): Int16Array | null {
    // A chunk that is a whole memory block of its own (as pipe reads deliver them) is viewed in
    // place instead of copied.
    if (
      this.pending.length === 0 &&
      !bigEndianHost &&
      chunk.byteOffset === 0 &&
      chunk.buffer.byteLength === chunk.length
    ) {
      const whole = chunk.length - (chunk.length % this.frameBytes);
      if (whole < chunk.length) this.pending = Buffer.from(chunk.subarray(whole));
      return whole === 0 ? null : new Int16Array(chunk.buffer, 0, whole / 2);
    }
    const bytes = this.pending.length === 0 ? chunk : Buffer.concat([this.pending, chunk]);
    const whole = bytes.length - (bytes.length % this.frameBytes);
    this.pending = whole === bytes.length ? EMPTY : Buffer.from(bytes.subarray(whole));
    if (whole === 0) return null;
    const samples = new Int16Array(whole / 2);
    const view = Buffer.from(samples.buffer, samples.byteOffset, whole);
    bytes.copy(view, 0, 0, whole);
    if (bigEndianHost) view.swap16();
    return samples;
  }

  /** Bytes of a frame that has not been completed. */
  get pendingBytes(): number {
    return this.pending.length;
  }
}

/** PCM as an object-mode Readable of Int16Arrays; see the stream's `maxBufferedMs`. */
export class PcmReadable extends Readable {
  private readonly queue: Int16Array[] = [];
  private queued = 0;
  private wanted = false;
  private ending = false;
  private overflowed = false;
  private endPushed = false;

  /**
   * @param what names the stream in the overflow error
   * @param limitSamples how many samples may wait for the consumer before the stream errs
   */
  constructor(
    private readonly what: string,
    private readonly limitSamples: number,
  ) {
    super({ objectMode: true, highWaterMark: 4 });
  }

  /** Samples waiting in the queue for the consumer. */
  get bufferedSamples(): number {
    return this.queued;
  }

  /** Hands samples to the consumer, or queues them until it pulls. */
  deliver(samples: Int16Array): void {
    if (this.destroyed || this.overflowed || this.ending) return;
    if (this.wanted && this.queue.length === 0) {
      this.wanted = this.push(samples);
      return;
    }
    this.queue.push(samples);
    this.queued += samples.length;
    if (this.queued > this.limitSamples) {
      this.overflowed = true;
      const error = new BufferOverflowError(this.what, this.queued, this.limitSamples);
      this.queue.length = 0;
      this.queued = 0;
      this.destroy(error);
    }
  }

  /** No more samples will come: the stream ends once the queue is taken. */
  finish(): void {
    this.ending = true;
    this.flush();
  }

  override read(size?: number): Int16Array | null {
    return super.read(size) as Int16Array | null;
  }

  override [Symbol.asyncIterator](): AsyncIterableIterator<Int16Array> {
    return super[Symbol.asyncIterator]() as AsyncIterableIterator<Int16Array>;
  }

  override _read(): void {
    this.wanted = true;
    this.flush();
  }

  private flush(): void {
    if (this.destroyed) return;
    while (this.wanted && this.queue.length > 0) {
      const samples = this.queue.shift() as Int16Array;
      this.queued -= samples.length;
      this.wanted = this.push(samples);
    }
    if (this.ending && this.queue.length === 0 && !this.endPushed) {
      this.endPushed = true;
      this.push(null);
    }
  }
}
