// The package as npm publishes it: the project's version and licence, and a tarball with what an
// application needs (the built modules, the helpers' installer, the README and the examples).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { describe, it } from "node:test";
import { fileURLToPath } from "node:url";

const packageDir = fileURLToPath(new URL("../../", import.meta.url));
const repository = fileURLToPath(new URL("../../../../", import.meta.url));
const manifest = JSON.parse(readFileSync(`${packageDir}package.json`, "utf8"));

describe("the package", () => {
  it("has the project's version, set in project() of the top CMakeLists.txt", () => {
    const cmake = readFileSync(`${repository}CMakeLists.txt`, "utf8");
    const version = /project\(\s*kestrune_audio\s+VERSION\s+(\d+\.\d+\.\d+)/.exec(cmake);
    assert.ok(version, "no project() version in CMakeLists.txt");
    assert.equal(manifest.version, version[1]);
  });

  it("is published under the repository's MIT licence", () => {
    assert.equal(manifest.license, "MIT");
    assert.equal(manifest.private, undefined);
    assert.equal(readFileSync(`${packageDir}LICENSE`, "utf8"), readFileSync(`${repository}LICENSE`, "utf8"));
  });

  it("packs the built modules, the installer, the README and the examples, and no tests", () => {
    const [pack] = JSON.parse(
      execFileSync("npm", ["pack", "--dry-run", "--json", "--ignore-scripts", "--loglevel=error"], {
        cwd: packageDir,
        encoding: "utf8",
      }),
    );
    const files: string[] = pack.files.map((file: { path: string }) => file.path);
    for (const file of [
      "package.json",
      "README.md",
      "LICENSE",
      "build/src/index.js",
      "build/src/index.d.ts",
      "build/src/install-helpers-cli.js",
      "examples/electron-main.mjs",
    ])
      assert.ok(files.includes(file), `${file} is not packed: ${files.join(" ")}`);
    assert.deepEqual(
      files.filter((file) => file.includes("test") || file.startsWith("helpers/")),
      [],
    );
    assert.equal(pack.version, manifest.version);
  });
});
