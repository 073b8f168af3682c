// The options both helper clients take.

export interface HelperOptions {
  /** The folder of the helper programs; else KESTRUNE_HELPERS_DIR, else the package's "helpers". */
  helpersDir?: string;
  /** Variables set for the children on top of the host process's environment. */
  env?: Readonly<Record<string, string>>;
  /** How long a query may take before the helper is killed (milliseconds, default 5000). */
  queryTimeoutMs?: number;
}

export interface StreamOptions {
  /** How long start() waits for the helper to be ready (milliseconds, default 10000). */
  readyTimeoutMs?: number;
  /**
   * How much audio may wait for a consumer that does not pull, per Readable (milliseconds of
   * audio, default 5000). Past it the Readable is destroyed with a BufferOverflowError and its
   * later audio is dropped; the helper itself is never held up.
   */
  maxBufferedMs?: number;
}

export interface StopOptions {
  /** Send this signal instead of closing standard input. */
  signal?: "SIGTERM" | "SIGINT";
  /** How long to wait before the helper is killed (milliseconds, default 10000). */
  timeoutMs?: number;
}

export const DEFAULT_QUERY_TIMEOUT_MS = 5000;
export const DEFAULT_READY_TIMEOUT_MS = 10000;
export const DEFAULT_MAX_BUFFERED_MS = 5000;
export const DEFAULT_STOP_TIMEOUT_MS = 10000;
