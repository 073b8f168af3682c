#!/usr/bin/env bash
# Configures the project of this folder, which adds the repository's host/ folder on its own;
# with "build", also builds its program and runs it against the build's voice helper (compiling
# the library takes a while, so the test leaves that out).
#
#   run.sh <source folder> <cmake> <voice helper> [build]
set -euo pipefail
source=$1 cmake=$2 helper=$3 build=${4:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-subdirectory-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$cmake" -S "$(dirname "$0")" -B "$work" -DKESTRUNE_SOURCE="$source" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
grep -q '#define KESTRUNE_VERSION "[0-9]*\.[0-9]*\.[0-9]*"' \
  "$work/kestrune-host/generated/include/kestrune_version.h" ||
  { echo "FAIL: no version header for the host library" >&2; exit 1; }
[ "$build" = build ] || exit 0
"$cmake" --build "$work" -j2 >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
"$work/host_consumer" "$helper"
