// Shipping the helpers with an application: the installer fills a folder from a build or an
// installed tree, the helpers run from there, and the Electron example's main-process code runs
// against that folder.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

import { installHelpers } from "../src/index.js";
import { helpersDir } from "./fixtures.js";

const packageDir = fileURLToPath(new URL("../../", import.meta.url));
const installer = join(packageDir, "build/src/install-helpers-cli.js");
const scratch = mkdtempSync(join(tmpdir(), "kestrune-shipping-"));
after(() => rmSync(scratch, { recursive: true, force: true }));

/** The environment of a host without a world file: the stand-in's built-in machine. */
function hostEnvironment(helpers: string): NodeJS.ProcessEnv {
  const env: NodeJS.ProcessEnv = { ...process.env, KESTRUNE_HELPERS_DIR: helpers };
  delete env["KESTRUNE_PLATFORM_WORLD"];
  return env;
}

function capabilitiesFrom(folder: string): { streamVersion: number } {
  return JSON.parse(execFileSync(join(folder, "kestrune-voice-audio"), ["--capabilities"], {
    encoding: "utf8",
    env: hostEnvironment(folder),
  }));
}

describe("installing the helpers", () => {
  it("from a build's bin folder, and the Electron example runs on them", () => {
    const into = join(scratch, "from-build");
    const installed = spawnSync("node", [installer, helpersDir, "--into", into], { encoding: "utf8" });
    assert.equal(installed.status, 0, installed.stderr);
    assert.match(installed.stdout, /^installed .*kestrune-voice-audio.* into /);
    for (const name of ["kestrune-voice-audio", "kestrune-aec-probe", "libkestrune-aec.so.1"])
      assert.ok(existsSync(join(into, name)), name);
    assert.ok(existsSync(join(into, "kestrune-audio-driver.driver/Contents/Info.plist")));
    assert.equal(capabilitiesFrom(into).streamVersion, 2);

    const example = spawnSync("node", [join(packageDir, "examples/electron-main.mjs"), "2"], {
      encoding: "utf8",
      env: hostEnvironment(into),
      timeout: 30000,
    });
    assert.equal(example.status, 0, example.stderr);
    const heard = /microphone: (\d+) samples at 16 kHz \(voice helper ended with 0\)/.exec(example.stdout);
    assert.ok(heard && Number(heard[1]) > 16000, example.stdout);
    assert.match(example.stdout, /other applications: \d+ samples at 16000 Hz \(probe ended with 0\)/);
  });

  it("from an installed tree: helpers in libexec/kestrune, the library in the library folder", () => {
    const prefix = join(scratch, "prefix");
    const helpers = join(prefix, "libexec/kestrune");
    const lib = join(prefix, "lib/x86_64-linux-gnu");
    mkdirSync(helpers, { recursive: true });
    mkdirSync(lib, { recursive: true });
    for (const name of readdirSync(helpersDir)) {
      const from = join(helpersDir, name);
      if (name.startsWith("libkestrune-aec")) cpSync(from, join(lib, name), { verbatimSymlinks: true });
      else if (/^(kestrune-(voice-audio|aec-probe|audio-driver\.driver)|libkestrune-platform.*)$/.test(name))
        cpSync(from, join(helpers, name), { recursive: true, verbatimSymlinks: true });
    }
    const into = join(scratch, "from-prefix");
    const { names } = installHelpers(prefix, into);
    assert.ok(names.includes("libkestrune-aec.so.1") && names.includes("kestrune-aec-probe"), names.join(" "));
    assert.equal(capabilitiesFrom(into).streamVersion, 2);
  });

  it("refuses a folder without the helpers, and a wrong command line, in one line", () => {
    const empty = mkdtempSync(join(scratch, "empty-"));
    const missing = spawnSync("node", [installer, empty, "--into", join(scratch, "unused")], { encoding: "utf8" });
    assert.equal(missing.status, 1);
    assert.match(missing.stderr, /^kestrune-local-audio-install-helpers: no kestrune-voice-audio in .*\n$/);
    assert.ok(!existsSync(join(scratch, "unused")));
    for (const args of [[], ["--into", "x"], [helpersDir, "--into"], [helpersDir, "extra"]]) {
      const usage = spawnSync("node", [installer, ...args], { encoding: "utf8" });
      assert.equal(usage.status, 2, args.join(" "));
      assert.match(usage.stderr, /^usage: /);
    }
  });
});
