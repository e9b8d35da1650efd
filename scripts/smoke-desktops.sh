#!/usr/bin/env bash
# The AppImage on the desktops people have: clean Debian 12, 13 and testing
# (forky) roots that hold only what a plain desktop gives an AppImage
# (HOST_PACKAGES, the list the README names) and an X server. In each root
# the AppImage, copied alone into a folder of its own, runs extracted
# (APPIMAGE_EXTRACT_AND_RUN=1) and mounted (where /dev/fuse is there) on an
# Xvfb inside the root, on two simulated gloves started outside it, the
# automatic run recording CSV.
# Checked: exit 0, the GL canvas ready, both gloves' parameters loaded, CSV
# rows of both hands over at least 3 s in Zelora.Data beside the AppImage,
# every library loaded from the root's system folders or the bundle and none
# that a system library needs taken from the bundle's always-first folder,
# each group of tied libraries from one place (LD_DEBUG), the Chinese labels
# drawn as glyphs, not as boxes, and nothing left mounted or in the
# temporary folder.
# The roots are made with mmdebstrap from the Debian archive apt's sources
# name, kept under ~/.cache/new_zelora/roots/ and made anew when the package
# list changes. Everything bound into a root is unbound again on every way
# out; the run also has a mount namespace of its own, so that not even a
# killed run leaves a bind behind, and a root is deleted only once nothing
# is mounted below it.
# Given more than one suite, the roots run side by side (see parts_run in
# scripts/smoke-common.sh). --prepare-roots only makes the roots ready, made
# or brought up to date as a run first does, so that they can be made while
# the package builds and the run later finds them ready.
#   scripts/smoke-desktops.sh <build dir> [bookworm|trixie|forky ...]
#   scripts/smoke-desktops.sh --prepare-roots [bookworm|trixie|forky ...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

HOST_PACKAGES=(libegl1 libglx0 libopengl0 libx11-6 libx11-xcb1 libxcb1 libxcb-glx0 libxcb-randr0 libxcb-shm0
               libxcb-sync1 libxcb-xfixes0
               # not loaded by the bundle, which brings its own with -x11; every
               # desktop has one, and a system copy of another version shows the
               # bundled pair wins over it
               libxkbcommon0
               libfontconfig1 libfreetype6 libdbus-1-3 libudev1
               fonts-dejavu-core
               # a display, for the run only
               xvfb xauth)

check_label=smoke-desktops
fail() { echo "smoke-desktops: $*" >&2; exit 1; }
args=("$@")
prepare=
if [[ ${1:-} == --prepare-roots ]]; then
  prepare=--prepare-roots
  shift
fi

[[ $(id -u) -eq 0 ]] || fail "needs root: it makes Debian roots and binds /dev, /proc and /sys into them"
for tool in mmdebstrap unshare chroot readelf flock; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
source "$here/clean-root.sh"
source "$here/smoke-common.sh"
if [[ -z $prepare ]]; then
  [[ $# -ge 1 ]] || fail "usage: $0 <build dir> [suite ...] | --prepare-roots [suite ...]"
  build=$(cd "$1" && pwd)
  shift
fi
suites=("$@")
((${#suites[@]} > 0)) || suites=(bookworm trixie forky)

# The roots are independent of each other (each has its own lock, its own
# display, gloves and folders): more than one runs as parts side by side,
# each suite a run of this script of its own.
if ((${#suites[@]} > 1)); then
  parts_begin smoke-desktops
  trap parts_end EXIT
  for suite in "${suites[@]}"; do
    if [[ -n $prepare ]]; then
      part "$suite" bash "$0" --prepare-roots "$suite"
    else
      part "$suite" bash "$0" "$build" "$suite"
    fi
  done
  status=0
  parts_run || status=1
  if [[ -z $prepare ]]; then
    for i in "${!suites[@]}"; do parts_output "$i"; done |
      awk '/^smoke-desktops: [0-9]+ of [0-9]+ checks passed$/ { passed += $2; all += $4 }
           END { printf "smoke-desktops: %d of %d checks passed\n", passed, all }'
  fi
  exit "$status"
fi

own_mount_namespace ZELORA_DESKTOPS_NAMESPACE "${args[@]}"

if [[ -z $prepare ]]; then
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  appimage=$build/package/new_zelora-$version-x86_64.AppImage
  [[ -f $appimage ]] || fail "no AppImage at $appimage (make package)"
fi
cache=$(roots_folder)
# A run that uses or remakes a root holds that root's lock; every run holds
# the roots' common lock shared, which a run that takes them all at once
# (as one did before the roots had locks of their own) holds alone.
hold_shared_lock "$cache/.lock"
clean_up_on_exit

# ensure_root <suite>: the cached root of the suite, made anew when its
# package list changed; prints its path.
ensure_root() {
  local suite=$1 root=$cache/$1 wanted uri
  wanted=$(printf '%s\n' "mmdebstrap --variant=apt $suite" "${HOST_PACKAGES[@]}")
  if root_current "$root" "$wanted" /usr/bin/Xvfb; then
    echo "$root"
    return 0
  fi
  uri=$(debian_archive)
  [[ -n $uri ]] || fail "apt's sources name no Debian archive to make the $suite root from"
  if ! python3 - "$uri/dists/$suite/InRelease" >&2 <<'PY'; then
import sys, urllib.request
try:
    urllib.request.urlopen(sys.argv[1], timeout=30).read(1)
except Exception as e:
    sys.exit(f"smoke-desktops: {sys.argv[1]}: {e}")
PY
    fail "the Debian archive ($uri) does not give $suite: the clean $suite root cannot be made"
  fi
  echo "smoke-desktops: making the $suite root (only: ${HOST_PACKAGES[*]})" >&2
  # Testing's Release file is valid for a week only, and the archive this
  # machine reaches may be a copy that stopped short of the clock: the
  # signature is still checked, its age is not.
  make_root "$root" "$suite" "$uri" 'Acquire::Check-Valid-Until "false"' "${HOST_PACKAGES[@]}" >&2 ||
    fail "mmdebstrap could not make the $suite root"
  keep_root "$root" "$wanted"
  echo "$root"
}

checks=0
failures=0

# run_case <root> <suite> <extracted | mounted>
run_case() {
  local root=$1 suite=$2 mode=$3 inside folder name status shot
  local -a env
  inside=/tmp/zelora-desktop-smoke
  work=$root$inside
  name=$(basename "$appimage")
  folder="the user's apps"
  shot=$build/package/smoke-$suite-$mode.png
  remove_root "$work"
  mkdir -p "$work/tmp" "$work/config" "$work/share" "$work/cwd" "$work/ld" "$work/$folder"
  mkdir -m 700 "$work/runtime"
  cp "$appimage" "$work/$folder/$name"

  start_root_display "$root" "$work" || fail "Xvfb did not start in the $suite root"
  # The simulator is no part of the lock either.
  start_gloves "$build" 9>&- 8>&-

  env=(HOME=/root PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 DISPLAY="$DISPLAY"
       XDG_RUNTIME_DIR="$inside/runtime" XDG_CONFIG_HOME="$inside/config" XDG_DATA_HOME="$inside/share"
       TMPDIR="$inside/tmp" ZEQ_UPDATE_DISABLE=1 ZEQ_KEEP_DISPLAY=1
       ZEQ_AUTO_LEFT="${port[left]}" ZEQ_AUTO_RIGHT="${port[right]}" ZEQ_AUTO_SECONDS=7 ZEQ_AUTO_RECORD=1
       LD_DEBUG=libs,files LD_DEBUG_OUTPUT="$inside/ld/trace")
  [[ $mode == extracted ]] && env+=(APPIMAGE_EXTRACT_AND_RUN=1)
  # LD_DEBUG slows every start: the time-out leaves room for a loaded machine.
  start_in_root "$root" /usr/bin/env -i "${env[@]}" /bin/sh -c 'cd "$1" && exec timeout 120 "$2"' _ \
    "$inside/cwd" "$inside/$folder/$name" >"$work/app.log" 2>&1
  app_pid=$started_pid
  # How the image is opened, noted once the program runs: the file system
  # types mounted in the run's temporary folder.
  opened() {
    [[ -s $work/opened ]] && return 0
    [[ -n $(pids_in_root "$root") ]] || return 1
    compgen -G "$work/tmp/*/usr/bin/new_zelora" >/dev/null || return 1
    awk -v top="$work/tmp/" '{ for (i = 7; $i != "-"; i++) {} } index($5, top) == 1 { print $(i + 1) }' \
      /proc/self/mountinfo >"$work/opened.part"
    echo end >>"$work/opened.part"
    mv "$work/opened.part" "$work/opened"
  }
  until_app_ends_or opened || true
  until_app_ends_or pills_shown "$build" "$shot" "$work/colours" || true
  set +e
  wait "$app_pid"
  status=$?
  set -e
  app_pid=

  echo "smoke-desktops: program log ($suite, $mode):"
  sed 's/^/  | /' "$work/app.log"
  check "$suite, $mode: exit status 0 (was $status)" test "$status" -eq 0
  if [[ $mode == mounted ]]; then
    check "$suite, $mode: ran from a FUSE mount" grep -q '^fuse' "$work/opened"
  else
    check "$suite, $mode: ran from an extracted folder, no mount" test "$(cat "$work/opened" 2>/dev/null)" = end
  fi
  check "$suite, $mode: the OpenGL canvas is ready" grep -qF '[viz] OpenGL 3.3 canvas ready' "$work/app.log"
  check "$suite, $mode: both gloves' parameters loaded" \
    test "$(grep -F 'Loaded decoupled: gold=' "$work/app.log" | grep -o '/TX_[0-9A-F]*_' | sort -u | wc -l)" -eq 2
  check "$suite, $mode: CSV rows of both hands over 3 s in Zelora.Data beside the AppImage" \
    python3 - "$work/$folder/Zelora.Data" <<'EOF'
import csv, glob, sys
files = glob.glob(sys.argv[1] + "/**/joints_position.csv", recursive=True)
if len(files) != 1:
    sys.exit(f"  recordings found: {files}")
stamps = {1: [], 2: []}
with open(files[0], newline="") as f:
    for row in csv.DictReader(f):
        for bit in stamps:
            if int(row["flags"]) & bit:
                stamps[bit].append(int(row["timestamp_ns"]))
spans = []
for bit, hand in ((1, "left"), (2, "right")):
    s = stamps[bit]
    spans.append((s[-1] - s[0]) / 1e9 if len(s) > 1 else 0.0)
    print(f"  {hand}: {len(s)} rows over {spans[-1]:.2f} s")
sys.exit(0 if min(spans) >= 3.0 else 1)
EOF
  check "$suite, $mode: every library found, in the root's system folders or the bundle, none that a system library needs from the bundle's first folder, each tied group from one place" \
    python3 "$here/smoke_desktops_libs.py" "$root" "$inside/tmp" "$work/ld"
  check "$suite, $mode: the Chinese labels drawn as glyphs, not boxes" \
    python3 "$here/smoke_desktops_glyphs.py" "$shot"
  stop_run
  cp "$work/app.log" "$build/package/smoke-$suite-$mode.log"
  check "$suite, $mode: nothing left mounted in the root's temporary folder" test -z "$(mounted_under "$work")"
  check "$suite, $mode: nothing left in the temporary folder" bash -c '[[ -z $(ls -A "$1") ]] || { ls -lA "$1"; false; }' _ "$work/tmp"
  remove_root "$work"
  work=
}

root=
for suite in "${suites[@]}"; do
  hold_lock "$cache/$suite.lock"
  root=$(ensure_root "$suite")
  if [[ -n $prepare ]]; then
    echo "smoke-desktops: the $suite root is ready: $root"
    root=
    continue
  fi
  bind_into "$root"
  run_case "$root" "$suite" extracted
  if [[ -c $root/dev/fuse ]]; then
    run_case "$root" "$suite" mounted
  else
    echo "smoke-desktops: no /dev/fuse in the $suite root: the mounted run is left out"
  fi
  unbind_all
  check "$suite: nothing left bound in the root" test -z "$(mounted_under "$root")"
  root=
done
[[ -z $prepare ]] || exit 0

echo "smoke-desktops: $((checks - failures)) of $checks checks passed"
test "$failures" -eq 0
