// A helper's one-shot query: the child is run with its standard input closed, and its one line
// of standard output is the answer when it exits 0; a failure event on standard error rejects
// with its stage.
import { HelperError, HelperFailure } from "./errors.js";
import { parseJson, readFields } from "./event-line.js";
import { HelperChild, within } from "./helper-child.js";

const MAX_ANSWER = 1 << 20;

interface FailureLine {
  event: string;
  stage: string;
}

export async function runQuery(
  program: string,
  mode: string,
  env: Readonly<Record<string, string>>,
  limitMs: number,
  failureEvent: string,
): Promise<unknown> {
  const chunks: Buffer[] = [];
  let size = 0;
  let stage: string | undefined;
  const child = await HelperChild.start({
    program,
    args: [mode],
    env,
    monitor: false,
    onOutput: (chunk) => {
      if (size >= MAX_ANSWER) return;
      chunks.push(chunk);
      size += chunk.length;
    },
    onLine: (line) => {
      const failure = readFields<FailureLine>(parseJson(line), { event: "string", stage: "string" });
      if (stage === undefined && failure !== null && failure.event === failureEvent) {
        stage = failure.stage;
      }
    },
  });
  child.endInput();
  const status = await within(child.closed, limitMs);
  if (status === undefined) {
    await child.wait(0);
    throw new HelperError(`${program} did not answer within ${limitMs} ms`, child.diagnostics());
  }
  if (stage !== undefined) throw new HelperFailure(program, stage, child.diagnostics());
  if (status !== 0) {
    throw new HelperError(`${program} exited with status ${status}`, child.diagnostics());
  }
  const text = Buffer.concat(chunks).toString("utf8");
  const object = text.endsWith("\n") && text.indexOf("\n") === text.length - 1 ? parseJson(text) : undefined;
  if (object === undefined) {
    throw new HelperError(
      `${program} did not answer ${mode} with one line: ${text.slice(0, 200)}`,
      child.diagnostics(),
    );
  }
  return object;
}

/** The error for an answer that lacks what the query reads from it. */
export function malformedAnswer(program: string, mode: string, answer: unknown): HelperError {
  return new HelperError(
    `${program} answered ${mode} with something else: ${JSON.stringify(answer).slice(0, 200)}`,
  );
}
