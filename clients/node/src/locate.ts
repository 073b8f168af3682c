// Where the helper programs are: the helpersDir option, then KESTRUNE_HELPERS_DIR, then the
// "helpers" folder of this package, where a host's packaging step puts them.
import { join } from "node:path";
import { fileURLToPath } from "node:url";

export const VOICE_HELPER = "kestrune-voice-audio";
export const PROBE_HELPER = "kestrune-aec-probe";

/** The folder a host's build copies the helpers into when it sets no other place. */
export const installedHelpersDir = fileURLToPath(new URL("../../helpers", import.meta.url));

export function helperPath(name: string, helpersDir: string | undefined): string {
  const fromEnvironment = process.env["KESTRUNE_HELPERS_DIR"];
  const dir =
    helpersDir ??
    (fromEnvironment !== undefined && fromEnvironment !== "" ? fromEnvironment : installedHelpersDir);
  return join(dir, name);
}
