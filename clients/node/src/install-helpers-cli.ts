#!/usr/bin/env node
// kestrune-local-audio-install-helpers FROM [--into DIR]: fills this package's helpers folder (or
// DIR) from a build's bin folder or an installation prefix of the C++ project.
import { installHelpers } from "./install-helpers.js";

const usage = "usage: kestrune-local-audio-install-helpers FROM [--into DIR]\n" +
  "  FROM: a build's bin folder (build/release/bin) or an installation prefix (/opt/kestrune)\n";

const args = process.argv.slice(2);
const from = args[0];
const into = args[1] === "--into" ? args[2] : undefined;
if (from === undefined || from.startsWith("-") || args.length !== (into === undefined ? 1 : 3) || into === "") {
  process.stderr.write(usage);
  process.exit(2);
}
try {
  const installed = installHelpers(from, into);
  process.stdout.write(`installed ${installed.names.join(", ")} into ${installed.into}\n`);
} catch (error) {
  process.stderr.write(`kestrune-local-audio-install-helpers: ${(error as Error).message}\n`);
  process.exit(1);
}
