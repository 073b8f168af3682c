#!/usr/bin/env bash
# Installs a build into a temporary prefix and moves the tree elsewhere (it must not depend on
# where it was installed); checks that no file in it names the build or source folder and that
# every run path is relative to $ORIGIN; builds and runs the programs of this folder against it,
# through the CMake package and through pkg-config; runs the installed tools.
#
#   run.sh <build folder> <source folder> <cmake> <bindir> <libdir> <helperdir>
set -euo pipefail
build=$1 source=$2 cmake=$3 bindir=$4 libdir=$5 helperdir=$6

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-install-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$cmake" --install "$build" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$work/moved"
prefix=$work/moved

if grep -rlF -e "$build" -e "$source" "$prefix"; then
  fail "the files above name the build or source folder"
fi
elves=0
while IFS= read -r -d '' file; do
  [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  elves=$((elves + 1))
  for entry in $(readelf -d "$file" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p' | tr ':' ' '); do
    case $entry in
      '$ORIGIN' | '$ORIGIN/'*) ;;
      *) fail "$file: run path $entry is not relative to \$ORIGIN" ;;
    esac
  done
done < <(find "$prefix" -type f -print0)
[ "$elves" -ge 8 ] || fail "only $elves shared objects and programs installed"

for file in "$bindir/kestrune-demo" "$bindir/kestrune-aec-file" "$bindir/kestrune-plugin-host" \
  "$helperdir/kestrune-voice-audio" "$helperdir/kestrune-aec-probe" \
  "$helperdir/kestrune-audio-driver.driver/Contents/Info.plist" \
  "$libdir/libkestrune-host.a" "$libdir/pkgconfig/kestrune-aec.pc" \
  "$libdir/cmake/Kestrune/KestruneConfig.cmake" include/kestrune_aec.h \
  include/kestrune_version.h include/kestrune_host/voice_audio.h; do
  [ -e "$prefix/$file" ] || fail "$file is not installed"
done
soname=$(readelf -d "$prefix/$libdir/libkestrune-aec.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ $soname =~ ^libkestrune-aec\.so\.[0-9]+$ ]] || fail "SONAME '$soname'"

# The consumer project, configured on the moved tree only.
PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig "$cmake" -S "$(dirname "$0")" -B "$work/consumer" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "the consumer project did not configure"; }
"$cmake" --build "$work/consumer" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; fail "the consumer project did not build"; }
"$work/consumer/package_consumer" || fail "the CMake package consumer"
"$work/consumer/pkgconfig_consumer" || fail "the pkg-config consumer"
# The README's ctypes example, on the installed library.
if command -v python3 >/dev/null; then
  python3 "$(dirname "$0")/ctypes_consumer.py" "$prefix/$libdir/libkestrune-aec.so.1" ||
    fail "the ctypes consumer"
fi

# The installed tools find what they need from where they are.
for tool in kestrune-demo kestrune-aec-file kestrune-plugin-host; do
  version=$("$prefix/$bindir/$tool" --version) || fail "$tool --version"
  [[ $version =~ ^$tool\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "$tool --version said '$version'"
done
tree=$("$prefix/$bindir/kestrune-plugin-host" "$prefix/$helperdir/kestrune-audio-driver.driver") ||
  fail "the plug-in host did not load the installed driver"
grep -q "Kestrune Microphone" <<<"$tree" || fail "the plug-in host did not show the driver's device"
echo "installed tree at a new place: clean, relocatable, and usable through both"
