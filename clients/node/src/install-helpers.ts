// Fills a folder with everything the helpers need to run, from a build of the C++ project (its
// bin folder) or an installed tree (its prefix): the two helper programs, the echo-cancellation
// library they load from their own folder, the virtual microphone's driver bundle and, in a Linux
// build, the platform stand-in they run on. A host application's packaging step runs it so that
// the helpers ship inside the application (see the README, "Shipping the helpers").
import { copyFileSync, cpSync, existsSync, mkdirSync, readdirSync, readlinkSync, rmSync, symlinkSync } from "node:fs";
import { basename, join } from "node:path";

import { installedHelpersDir, PROBE_HELPER, VOICE_HELPER } from "./locate.js";

const DRIVER_BUNDLE = "kestrune-audio-driver.driver";

/** The project's shared libraries: the echo-cancellation library and the stand-in. */
const isSharedLibrary = (name: string) => /^libkestrune-[a-z-]+(\.so(\.\d+)*|(\.\d+)*\.dylib)$/.test(name);

/** Where the helpers are in a build's bin folder or under an installation prefix. */
function helperFolderIn(from: string): string {
  for (const dir of [from, join(from, "libexec", "kestrune")])
    if (existsSync(join(dir, VOICE_HELPER))) return dir;
  throw new Error(
    `no ${VOICE_HELPER} in ${from} or ${join(from, "libexec", "kestrune")}: ` +
      "name a build's bin folder (build/release/bin) or an installation prefix",
  );
}

/** The folders that may hold the library: the helpers' own, and an installed tree's library folders. */
function libraryFolders(from: string, helpers: string): string[] {
  const folders = [helpers];
  const lib = join(from, "lib");
  if (helpers !== from && existsSync(lib)) {
    folders.push(lib);
    for (const entry of readdirSync(lib, { withFileTypes: true }))
      if (entry.isDirectory() && entry.name.includes("-linux-")) folders.push(join(lib, entry.name));
  }
  return folders;
}

/** Copies a file or a symbolic link as it is (a library's version links stay links). */
function copyEntry(source: string, into: string): void {
  const target = join(into, basename(source));
  rmSync(target, { recursive: true, force: true });
  let link: string | undefined;
  try {
    link = readlinkSync(source);
  } catch {
    link = undefined;
  }
  if (link !== undefined) symlinkSync(link, target);
  else copyFileSync(source, target);
}

export interface InstalledHelpers {
  /** The folder that was filled. */
  into: string;
  /** The names written into it, sorted. */
  names: string[];
}

/**
 * Copies the helpers and what they need from `from` (a build's bin folder or an installation
 * prefix) into `into` (default: this package's `helpers` folder, where the clients look last).
 * Throws an `Error` naming what is missing.
 */
export function installHelpers(from: string, into: string = installedHelpersDir): InstalledHelpers {
  const helpers = helperFolderIn(from);
  const libraries = libraryFolders(from, helpers).flatMap((dir) =>
    readdirSync(dir)
      .filter(isSharedLibrary)
      .map((name) => join(dir, name)),
  );
  if (!libraries.some((path) => basename(path).startsWith("libkestrune-aec")))
    throw new Error(`no libkestrune-aec library beside the helpers in ${helpers} or in ${join(from, "lib")}`);
  for (const program of [VOICE_HELPER, PROBE_HELPER, DRIVER_BUNDLE])
    if (!existsSync(join(helpers, program))) throw new Error(`no ${program} in ${helpers}`);

  mkdirSync(into, { recursive: true });
  for (const program of [VOICE_HELPER, PROBE_HELPER]) copyEntry(join(helpers, program), into);
  for (const library of libraries) copyEntry(library, into);
  rmSync(join(into, DRIVER_BUNDLE), { recursive: true, force: true });
  cpSync(join(helpers, DRIVER_BUNDLE), join(into, DRIVER_BUNDLE), { recursive: true });
  const names = [VOICE_HELPER, PROBE_HELPER, DRIVER_BUNDLE, ...libraries.map((path) => basename(path))];
  return { into, names: [...new Set(names)].sort() };
}
