#!/usr/bin/env python3
"""Inspects the universal macOS products of scripts/macos-build with llvm's Mach-O tools.

    check_products.py <products folder> <source folder>

Exit status 0 when every check holds, 1 when one fails, 77 when there are no products to check
(the build was skipped: no SDK).
"""
import os
import plistlib
import re
import subprocess
import sys
import tempfile
import unittest

PRODUCTS = ""
SOURCE = ""
ARCHS = {"arm64", "x86_64"}
MIN_OS = "13.0"
AUDIO_SERVER_PLUGIN_TYPE = "443ABAB8-E7B3-491A-B985-BEB9187030DB"

# Libraries a product may load, by product: the SDK's, never the platform stand-in's.
LIBSYSTEM = "/usr/lib/libSystem.B.dylib"
LIBCXX = "/usr/lib/libc++.1.dylib"
FRAMEWORK = "/System/Library/Frameworks/{0}.framework/Versions/{1}/{0}"
ACCELERATE = FRAMEWORK.format("Accelerate", "A")
COREFOUNDATION = FRAMEWORK.format("CoreFoundation", "A")
LIBOBJC = "/usr/lib/libobjc.A.dylib"
LIBRARY = "@rpath/libkestrune-aec.dylib"
# What both helpers load: the C calls' frameworks, Foundation and the Objective-C runtime under the
# roles, and the library beside them.
HELPER_LIBRARIES = {LIBSYSTEM, LIBCXX, LIBOBJC, LIBRARY, COREFOUNDATION,
                    FRAMEWORK.format("Foundation", "C"), FRAMEWORK.format("CoreAudio", "A"),
                    FRAMEWORK.format("AudioToolbox", "A")}
# Each helper's roles: the voice helper's engine is AVFAudio's; the probe lists applications with
# AppKit.
HELPERS = {
    "kestrune-voice-audio": {"source": "voice-audio", "plist": "voice-audio/macos/Info.plist",
                             "libraries": HELPER_LIBRARIES | {FRAMEWORK.format("AVFAudio", "A")},
                             "usage": ["NSMicrophoneUsageDescription"]},
    "kestrune-aec-probe": {"source": "aec-probe", "plist": "aec-probe/Info.plist",
                           "libraries": HELPER_LIBRARIES | {FRAMEWORK.format("AppKit", "C")},
                           "usage": ["NSMicrophoneUsageDescription",
                                     "NSAudioCaptureUsageDescription"]},
}
# Symbols of the platform stand-in and the machines behind it, which no product may define or
# import (the macOS roles share only the role classes' names with it).
STAND_IN = re.compile(r"kestrune(8platform|2cf)|Kestrune.*Machine")
STAND_IN_INTERNALS = re.compile(
    r"ThePlatform|CallFault|NoteAutoreleased|Machine|World|kestrune8platform(2cf|4live)")
LIBRARY_EXPORTS = {"_kestrune_aec_" + name for name in (
    "create", "process", "reset", "destroy", "push_render", "read_render", "clear_render",
    "process_timed", "process_unreferenced", "stats", "diagnostic_frame", "bootstrap_ready")}

# Symbols of APIs newer than macOS 13 that the products may call: each must be a weak import,
# since the call sits behind an availability check.
NEWER_THAN_MIN_OS = {
    "_AudioHardwareCreateProcessTap",
    "_AudioHardwareDestroyProcessTap",
    "_OBJC_CLASS_$_CATapDescription",
    "_OBJC_CLASS_$_AVAudioApplication",
}


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def product(*parts):
    return os.path.join(PRODUCTS, *parts)


def listed_imports(relative):
    """The reviewed list of third-party symbols a product may leave undefined."""
    with open(os.path.join(SOURCE, relative)) as f:
        return {line.strip() for line in f if line.strip() and not line.startswith("#")}


class MachO:
    """One architecture of one Mach-O file, read through llvm-otool, llvm-objdump and llvm-nm."""

    def __init__(self, path, arch):
        self.path = path
        self.arch = arch
        self.headers = run("llvm-objdump-14", "--macho", "--private-headers", f"--arch={arch}", path)

    def file_type(self):
        return re.search(r"MH_MAGIC_64\s+\S+\s+\S+\s+\S+\s+(\S+)", self.headers).group(1)

    def load_commands(self, name):
        """The fields of every load command of this kind, as dictionaries."""
        commands = []
        for block in self.headers.split("Load command")[1:]:
            fields = dict(
                (m.group(1), m.group(2).strip())
                for m in re.finditer(r"^\s*(\w+) (.*)$", block, re.MULTILINE))
            if fields.get("cmd") == name:
                commands.append(fields)
        return commands

    def min_os(self):
        return [c["minos"] for c in self.load_commands("LC_BUILD_VERSION")]

    def install_name(self):
        ids = [c["name"].split(" (offset")[0] for c in self.load_commands("LC_ID_DYLIB")]
        return ids[0] if ids else None

    def loaded_libraries(self):
        names = []
        for kind in ("LC_LOAD_DYLIB", "LC_LOAD_WEAK_DYLIB", "LC_REEXPORT_DYLIB"):
            names += [c["name"].split(" (offset")[0] for c in self.load_commands(kind)]
        return set(names)

    def run_paths(self):
        return [c["path"].split(" (offset")[0] for c in self.load_commands("LC_RPATH")]

    def exports(self):
        out = run("llvm-nm-14", "-gU", f"--arch={self.arch}", self.path)
        return {line.split()[-1] for line in out.splitlines() if line.strip()}

    def symbols(self):
        """Every symbol name, defined or not."""
        out = run("llvm-nm-14", "-a", "-j", f"--arch={self.arch}", self.path)
        return set(out.split())

    def section(self, segment, section):
        """The bytes of one section, through a thin copy of this architecture."""
        with tempfile.TemporaryDirectory() as folder:
            thin = os.path.join(folder, "thin")
            dumped = os.path.join(folder, "section")
            run("llvm-lipo-14", self.path, "-thin", self.arch, "-output", thin)
            run("llvm-objcopy-14", f"--dump-section={segment},{section}={dumped}", thin)
            with open(dumped, "rb") as f:
                return f.read()

    def undefined(self):
        """name -> (library or None when looked up dynamically, weak)"""
        out = run("llvm-nm-14", "-m", "-u", f"--arch={self.arch}", self.path)
        symbols = {}
        for line in out.splitlines():
            m = re.match(r"\s*\(undefined\) (weak )?external (\S+)(?: \((?:from (\S+)|(dynamically looked up))\))?",
                         line)
            if m:
                symbols[m.group(2)] = (m.group(3), m.group(1) is not None)
        return symbols


class Products(unittest.TestCase):
    def macho(self, path):
        archs = set(run("llvm-lipo-14", "-archs", path).split())
        self.assertEqual(archs, ARCHS, path)
        return [MachO(path, arch) for arch in sorted(archs)]

    def check_common(self, binary, file_type, allowed_libraries, third_party):
        """What every Mach-O product shares: its type and minimum OS, the libraries it loads, and
        that every undefined symbol comes from those libraries or from the reviewed list."""
        self.assertEqual(binary.file_type(), file_type)
        self.assertEqual(binary.min_os(), [MIN_OS])
        self.assertLessEqual(binary.loaded_libraries(), allowed_libraries)
        for name, (library, weak) in binary.undefined().items():
            if library is None:
                self.assertIn(name, third_party, f"{name} is undefined and on no reviewed list")
            if name in NEWER_THAN_MIN_OS:
                self.assertTrue(weak, f"{name} is newer than macOS {MIN_OS} but not a weak import")
            self.assertNotRegex(name, STAND_IN, "a symbol of the platform stand-in")

    def check_no_build_path(self, path):
        with open(path, "rb") as f:
            data = f.read()
        for folder in {SOURCE, os.path.realpath(SOURCE), os.path.dirname(PRODUCTS)}:
            self.assertNotIn(folder.encode(), data, f"{path} names {folder}")

    def test_the_library_exports_its_twelve_functions_under_its_run_path_name(self):
        path = product("libkestrune-aec.dylib")
        expected = LIBRARY_EXPORTS
        for binary in self.macho(path):
            with self.subTest(arch=binary.arch):
                self.check_common(binary, "DYLIB", {LIBSYSTEM, LIBCXX, ACCELERATE},
                                  listed_imports("aec/macos/imports.txt"))
                self.assertEqual(binary.install_name(), "@rpath/libkestrune-aec.dylib")
                self.assertEqual(binary.exports(), expected)
                self.assertEqual(binary.run_paths(), [])
                self.assertIn(ACCELERATE, binary.loaded_libraries(), "the FFT is vDSP's")
        self.check_no_build_path(path)

    def test_the_driver_is_a_bundle_whose_property_list_names_its_exported_factory(self):
        contents = product("kestrune-audio-driver.driver", "Contents")
        self.assertEqual(sorted(os.listdir(contents)), ["Info.plist", "MacOS"])
        with open(os.path.join(contents, "Info.plist"), "rb") as f:
            info = plistlib.load(f)
        self.assertEqual(info["CFBundleIdentifier"], "app.kestrune.audio.driver")
        self.assertEqual(info["CFBundlePackageType"], "BNDL")
        self.assertEqual(os.listdir(os.path.join(contents, "MacOS")), [info["CFBundleExecutable"]])
        factories = info["CFPlugInTypes"][AUDIO_SERVER_PLUGIN_TYPE]
        self.assertEqual(len(factories), 1)
        factory = info["CFPlugInFactories"][factories[0]]
        self.assertEqual(factory, "KestruneAudioPlugIn_Create")

        path = os.path.join(contents, "MacOS", info["CFBundleExecutable"])
        for binary in self.macho(path):
            with self.subTest(arch=binary.arch):
                self.check_common(binary, "BUNDLE", {LIBSYSTEM, LIBCXX, COREFOUNDATION}, set())
                self.assertEqual(binary.exports(), {"_" + factory, "_AudioServerPlugIn_Main"})
                self.assertEqual(binary.run_paths(), [])
        self.check_no_build_path(path)

    def test_the_host_library_is_universal_and_links_with_only_libsodium_left_over(self):
        archive = product("libkestrune-host.a")
        self.assertEqual(set(run("llvm-lipo-14", "-archs", archive).split()), ARCHS)
        self.check_no_build_path(archive)
        # A program with every object of the archive forced in.
        for binary in self.macho(product("kestrune-host-link-check")):
            with self.subTest(arch=binary.arch):
                self.check_common(binary, "EXECUTE", {LIBSYSTEM, LIBCXX},
                                  listed_imports("host/macos/imports.txt"))

    def test_the_helpers_run_on_the_frameworks_and_find_the_library_beside_them(self):
        for name, helper in HELPERS.items():
            path = product(name)
            with open(os.path.join(SOURCE, helper["plist"]), "rb") as f:
                plist_source = f.read()
            for binary in self.macho(path):
                with self.subTest(helper=name, arch=binary.arch):
                    self.check_common(binary, "EXECUTE", helper["libraries"],
                                      listed_imports(helper["source"] + "/macos/imports.txt"))
                    self.assertEqual(binary.loaded_libraries(), helper["libraries"])
                    self.assertEqual(binary.run_paths(), ["@executable_path"])
                    undefined = binary.undefined()
                    from_library = {s for s, (lib, _) in undefined.items() if lib == "libkestrune-aec"}
                    self.assertLessEqual(from_library, LIBRARY_EXPORTS)
                    self.assertIn("_kestrune_aec_create", from_library)
                    # The roles are the macOS ones: none of the stand-in's internals came along.
                    self.assertEqual({s for s in binary.symbols() if STAND_IN_INTERNALS.search(s)},
                                     set())
                    # The property list macOS reads for the bundle identifier and usage texts.
                    embedded = binary.section("__TEXT", "__info_plist")
                    self.assertEqual(embedded, plist_source)
                    info = plistlib.loads(embedded)
                    self.assertEqual(info["CFBundleExecutable"], name)
                    self.assertRegex(info["CFBundleIdentifier"], r"^app\.kestrune\.")
                    self.assertTrue(info["CFBundleName"])
                    for key in helper["usage"]:
                        self.assertGreater(len(info[key]), 20, key)
            self.check_no_build_path(path)

    def test_the_probe_weakly_imports_the_tap_calls_of_macos_14_2(self):
        for binary in self.macho(product("kestrune-aec-probe")):
            with self.subTest(arch=binary.arch):
                undefined = binary.undefined()
                for name in ("_AudioHardwareCreateProcessTap", "_AudioHardwareDestroyProcessTap"):
                    self.assertEqual(undefined[name], ("CoreAudio", True), name)
                # The tap description class is looked up at run time, so no import can fail to
                # bind on macOS 13.
                self.assertNotIn("_OBJC_CLASS_$_CATapDescription", undefined)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    PRODUCTS, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if not os.path.isdir(PRODUCTS):
        print(f"no macOS products in {PRODUCTS} (scripts/macos-build makes them): skipped")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1], verbosity=2)
