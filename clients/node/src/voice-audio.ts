// The host's side of kestrune-voice-audio: its two queries, typed, and the start of a stream.
import { helperPath, VOICE_HELPER } from "./locate.js";
import { arrayField, readFields } from "./event-line.js";
import { DEFAULT_QUERY_TIMEOUT_MS, type HelperOptions } from "./options.js";
import { malformedAnswer, runQuery } from "./query.js";
import {
  capabilitiesShape,
  inputShape,
  type InputDevice,
  type VoiceCapabilities,
} from "./voice-events.js";
import { VoiceStream, type VoiceStreamOptions } from "./voice-stream.js";

export class VoiceAudio {
  /** The path of kestrune-voice-audio that is run. */
  readonly program: string;
  private readonly env: Readonly<Record<string, string>>;
  private readonly queryTimeoutMs: number;

  constructor(options: HelperOptions = {}) {
    this.program = helperPath(VOICE_HELPER, options.helpersDir);
    this.env = { ...options.env };
    this.queryTimeoutMs = options.queryTimeoutMs ?? DEFAULT_QUERY_TIMEOUT_MS;
  }

  /** "--capabilities". Rejects with HelperFailure for a failure the helper reports. */
  async capabilities(): Promise<VoiceCapabilities> {
    const answer = await this.query("--capabilities");
    const caps = readFields(answer, capabilitiesShape);
    if (caps === null) throw malformedAnswer(this.program, "--capabilities", answer);
    return caps;
  }

  /** "--inputs": the microphones the host may offer, in the system's order. */
  async inputs(): Promise<InputDevice[]> {
    const answer = await this.query("--inputs");
    const entries = arrayField(answer, "inputs");
    if (entries === null) throw malformedAnswer(this.program, "--inputs", answer);
    return entries.map((entry) => {
      const input = readFields(entry, inputShape);
      if (input === null) throw malformedAnswer(this.program, "--inputs", answer);
      return { uid: input.uid, name: input.name, isDefault: input.default };
    });
  }

  /**
   * Starts a stream on the microphone with this UID (from inputs()) and resolves once the helper
   * is ready ("probe-ready"). Rejects with HelperFailure when the helper fails first.
   */
  start(inputUid: string, options: VoiceStreamOptions = {}): Promise<VoiceStream> {
    return VoiceStream.open(this.program, this.env, inputUid, options);
  }

  private query(mode: string): Promise<unknown> {
    return runQuery(this.program, mode, this.env, this.queryTimeoutMs, "capture-failed");
  }
}
