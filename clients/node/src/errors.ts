// The two errors of the package: a helper that could not be run or broke its protocol, and a
// helper that reported a failure with its stage word.

/** A helper that could not be run, did not answer in time, or did not keep to its protocol. */
export class HelperError extends Error {
  /** The helper's last lines on standard error, oldest first. */
  readonly diagnostics: readonly string[];

  constructor(message: string, diagnostics: readonly string[] = []) {
    super(message);
    this.name = "HelperError";
    this.diagnostics = diagnostics;
  }
}

/** A failure the helper reported ("capture-failed" or "media-failed"), with its stage word. */
export class HelperFailure extends HelperError {
  /** The stage word, e.g. "invalid-input" or "consumer-stalled". */
  readonly stage: string;

  constructor(program: string, stage: string, diagnostics: readonly string[] = []) {
    super(`${program} failed at ${stage}`, diagnostics);
    this.name = "HelperFailure";
    this.stage = stage;
  }
}

/** A consumer that stopped pulling audio: more than the bound was waiting in the stream. */
export class BufferOverflowError extends Error {
  readonly bufferedSamples: number;

  constructor(what: string, bufferedSamples: number, limitSamples: number) {
    super(
      `${what}: ${bufferedSamples} samples waited for a reader, more than the bound of ` +
        `${limitSamples}; later audio is dropped`,
    );
    this.name = "BufferOverflowError";
    this.bufferedSamples = bufferedSamples;
  }
}
