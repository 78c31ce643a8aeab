#!/usr/bin/env bash
# The Debian package of the suite, unpacked into a clean root and used from there alone.
#
#   package_test.sh [--cpack BUILD] WORK [DEB]
#
# --cpack BUILD makes the package of the build tree BUILD (configured with the prefix /usr) with
# CPack first; otherwise DEB is the package to check. WORK is emptied and holds the root and
# the logs. Checks: the file name and the declared Depends; the layout (libraries with their
# SONAMEs in the multiarch folder, headers, pkg-config files, modules in the site folder that
# this Octave searches, the programs, the firmware image and examples) and that no other program
# or library slipped in; every ELF file's run path is $ORIGIN-relative and every library of the
# suite resolves inside the root; then a bare Octave with only the site folder added, and the C
# example built with pkg-config from the root.
#
# Environment: QUARLO_PRELOAD (the sanitizer runtime octave-cli needs for a sanitizer build),
# QUARLO_CFLAGS (flags for the C example, the sanitizers of such a build), CC.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build=""
if [ "${1:-}" = --cpack ]; then
  build="$(cd "$2" && pwd)"
  shift 2
fi
work="$1"
deb="${2:-}"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
work="$(cd "$work" && pwd)"

if [ -n "$build" ]; then
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
  deb="$(ls "$work"/cpack/quarlo_*.deb)"
fi
[ -f "$deb" ] || fail "no package: $deb"

# ---- name and control fields ----
arch="$(dpkg --print-architecture)"
version="$(dpkg-deb -f "$deb" Version)"
[ "$(basename "$deb")" = "quarlo_${version}_${arch}.deb" ] ||
  fail "file name $(basename "$deb") is not quarlo_${version}_${arch}.deb"
dpkg-deb -I "$deb"
depends="$(dpkg-deb -f "$deb" Depends)"
for want in octave 'libfftw3-[a-z0-9]+' libc6 'libstdc\+\+6'; do
  echo "$depends" | grep -Eq "(^|, )${want}( |,|$)" || fail "Depends lacks $want: $depends"
done

# ---- layout ----
root="$work/root"
dpkg-deb -x "$deb" "$root"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
lib="usr/lib/$multiarch"
site="$(octave-config -p LOCALAPIOCTFILEDIR)"
site="${site#/}"
major="${version%%.*}"

expected_elf=()
for l in quarlo_platform quarlo_boxsim wnaspi32 quarloc32bc quarloc32ms Dbfile32; do
  [ -L "$root/$lib/lib$l.so" ] || fail "no name link $lib/lib$l.so"
  soname="$(readelf -d "$root/$lib/lib$l.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')"
  [ "$soname" = "lib$l.so.$major" ] || fail "lib$l.so: SONAME '$soname', not lib$l.so.$major"
  [ -L "$root/$lib/$soname" ] || fail "no link $lib/$soname"
  expected_elf+=("$lib/lib$l.so.$version")
done
for m in quarlo scrollplot serialmex quarlo2mesc32 applocate; do expected_elf+=("$site/$m.mex"); done
for p in busprobe cwatch95; do expected_elf+=("usr/bin/$p"); done
for f in usr/include/{quarloc.h,wnaspi32.h,wnaspi32_names.h,dbfile32.h} \
  "$lib"/pkgconfig/{quarloc,quarloc32ms,wnaspi32,dbfile32}.pc "$site/quarlo_callback.m" \
  usr/share/quarlo/quarlo.out usr/share/quarlo/examples/c/acquire.c \
  usr/share/quarlo/examples/octave/quickstart.m usr/share/quarlo/examples/python/acquire.py; do
  [ -f "$root/$f" ] || fail "missing $f"
done

elf=()
while IFS= read -r -d '' f; do
  if [ "$(head -c 4 "$f" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ]; then elf+=("${f#"$root"/}"); fi
done < <(find "$root" -type f -print0)
diff <(printf '%s\n' "${elf[@]}" | sort) <(printf '%s\n' "${expected_elf[@]}" | sort) ||
  fail "the programs and libraries are not the suite's (< in the package, > expected)"

# ---- run paths: $ORIGIN-relative only, and the suite's libraries resolve inside the root ----
for f in "${elf[@]}"; do
  dyn="$(readelf -d "$root/$f")"
  if echo "$dyn" | grep -q '(RPATH)'; then fail "$f has an RPATH"; fi
  runpath="$(echo "$dyn" | sed -n 's/.*Library runpath: \[\(.*\)\]/\1/p')"
  [ -n "$runpath" ] || fail "$f has no RUNPATH"
  IFS=: read -ra entries <<<"$runpath"
  for e in "${entries[@]}"; do
    case "$e" in
      '$ORIGIN' | '$ORIGIN/'*) ;;
      *) fail "$f: run path entry $e is not relative to \$ORIGIN" ;;
    esac
  done
  # A module's Octave libraries are those of the interpreter that loads it.
  octlib=""
  case "$f" in *.mex) octlib="$(octave-config -p OCTLIBDIR)" ;; esac
  deps="$(env LD_LIBRARY_PATH="$octlib" ldd "$root/$f")"
  if echo "$deps" | grep -q 'not found'; then fail "$f: $deps"; fi
  for found in $(echo "$deps" | sed -n 's/.*lib\(quarlo\|wnaspi32\|Dbfile32\).* => \([^ ]*\) .*/\2/p'); do
    case "$(realpath "$found")" in
      "$root/$lib/"*) ;;
      *) fail "$f loads a library of the suite from outside the root: $found" ;;
    esac
  done
done
if grep -rIl -- "$repo" "$root"; then fail "files above name the source or build tree"; fi

# ---- a bare Octave with only the site folder added ----
mkdir -p "$work/home"
preload=()
if [ -n "${QUARLO_PRELOAD:-}" ]; then
  preload=("LD_PRELOAD=$QUARLO_PRELOAD" "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
fi
(cd "$work" && env -i HOME="$work/home" PATH=/usr/bin:/bin "${preload[@]}" \
  QUARLO_BUS='sim:QA4@1,QA4@2' QUARLO_MUTEX_NAME=/QuarloDLL-test-install-octave \
  QUARLO_SITE="$root/$site" QUARLO_FIRMWARE="$root/usr/share/quarlo/quarlo.out" \
  octave-cli --no-gui --no-window-system --norc --quiet \
  --eval "addpath('$root/$site'); source('$here/installed.m')") >"$work/octave.log" ||
  { cat "$work/octave.log"; fail "Octave against the installed modules"; }
cat "$work/octave.log"

# ---- the C example against the root, through pkg-config ----
env -u LD_LIBRARY_PATH QUARLO_BUS='sim:QA4@1,QA4@2' \
  QUARLO_MUTEX_NAME=/QuarloDLL-test-install-c cmake -DINSTALLED=ON -DPREFIX="$root/usr" \
  -DLIBDIR="lib/$multiarch" -DOUT="$work/c" -DCC="${CC:-cc}" "-DFLAGS=${QUARLO_CFLAGS:-}" \
  -DSOURCE="$root/usr/share/quarlo/examples/c/acquire.c" \
  -DFIRMWARE="$root/usr/share/quarlo/quarlo.out" -P "$repo/tests/capi/installed_example.cmake"

echo "package $(basename "$deb") passes"
