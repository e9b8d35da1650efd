#!/usr/bin/env bash
# make smoke: the smoke run on the laid-out AppDir and on the tarball
# unpacked in a folder whose name holds a space and a quote; the AppImage:
# its extraction against the AppDir, a damaged copy, the moving-hands run
# mounted and the smoke run extracted, each from a folder of its own, its
# self-update, its runs on clean desktops and with input methods. The parts
# run side by side (parts_run in scripts/smoke-common.sh; ZELORA_SMOKE_JOBS
# sets how many at once), their lines marked with their names.
#   scripts/smoke-package.sh <build dir>
set -euo pipefail
source "$(dirname "$0")/smoke-common.sh"

# The simulated hands move, and the application follows them: an automatic
# run records both hands, long enough that a hand whose first row comes as
# late as the hang bound (30 s) after the recording started, as it may on a
# loaded machine, still has its 13 s of rows; from a second after each hand's
# first row, over 12 s by the rows' own time stamps, its joints turn on at least 90 % of
# consecutive rows, never by more than 45 degrees between two rows, and every
# finger bends through at least 30 degrees; two screenshots a second apart,
# taken once both hands are recorded and on screen, differ where the hands
# are. An AppImage runs mounted from a folder of its own and is checked as
# in scripts/smoke.sh.
#   scripts/smoke-package.sh --moving-hands <build dir> <AppDir | AppImage>
moving_hands() {
  local build target work status appimage=
  build=$(cd "$1" && pwd)
  target=$2
  work=$(mktemp -d)
  mkdir -m 700 "$work/runtime"
  (
    trap 'kill -TERM $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; unmount_under "$work"; rm -rf "$work"' EXIT
    export XDG_RUNTIME_DIR=$work/runtime
    start_display "$work"
    start_gloves "$build"
    # Recording starts 4 s into the run, and the run ends 1.5 s after its
    # seconds: 4 + 30 + 13 - 1.5, rounded up.
    if [[ -d $target ]]; then
      start_app "$work" 46 120 "$(cd "$target" && pwd)/AppRun"
    else
      appimage=$(own_folder "$work" "$target")
      start_app "$work" 46 120 "$appimage"
    fi
    until_app_ends_or program_seen "$work" || true
    # Both hands streaming: the recording holds rows of each.
    both_hands_recorded() {
      local file
      file=$(find "$rec" -name joints_position.csv -print -quit 2>/dev/null)
      [[ -n $file ]] && awk -F, 'NR > 1 && $4 % 2 == 1 { left = 1 } NR > 1 && int($4 / 2) % 2 == 1 { right = 1 }
                                 END { exit !(left && right) }' "$file"
    }
    until_app_ends_or both_hands_recorded || true
    until_app_ends_or pills_shown "$build" "$work/a.png" "$work/colours" || true
    sleep 1
    "$build/tools/zelora_screengrab" "$work/b.png" >/dev/null 2>&1 || true
    set +e
    wait "$app_pid"
    status=$?
    set -e
    [[ $status -eq 0 ]] || { echo "moving hands: the program ended with $status"; sed 's/^/  | /' "$work/app.log"; exit 1; }
    # Qt's own dialogs speak Chinese from the bundled catalogue, not a
    # system copy that a user's desktop may lack.
    if [[ -n $appimage ]]; then
      failures=0
      check() {
        local what=$1
        shift
        if "$@"; then echo "  ok    $what"; else echo "  FAIL  $what"; failures=$((failures + 1)); fi
      }
      appimage_checks "$work" "$appimage" mounted
      [[ $failures -eq 0 ]] || { echo "moving hands: program log:"; sed 's/^/  | /' "$work/app.log"; exit 1; }
      qm=$(seen "$work" APPDIR)/usr/translations/qtbase_zh_CN.qm
    else
      qm=$(readlink -f "$target")/usr/translations/qtbase_zh_CN.qm
      [[ -f $qm ]] || { echo "moving hands: $qm is not in the AppDir"; exit 1; }
    fi
    grep -qF "qt translations: $qm" "$work/app.log" ||
      { echo "moving hands: the program did not load $qm"; grep -F 'qt translations' "$work/app.log"; exit 1; }
    python3 - "$work" "$rec" <<'PY'
import csv, glob, math, struct, sys, zlib

work, rec = sys.argv[1], sys.argv[2]
ok = True

def fail(text):
    global ok
    ok = False
    print("  FAIL " + text)

files = glob.glob(rec + "/**/joints_orientation.csv", recursive=True)
if len(files) != 1:
    sys.exit(f"  recordings found: {files}")
# Each hand's rows as (time stamp in s, 20 joint quaternions).
rows = {1: [], 2: []}
with open(files[0], newline="") as f:
    reader = csv.reader(f)
    header = next(reader)
    pos = glob.glob(rec + "/**/joints_position.csv", recursive=True)[0]
    keys = [(int(r["flags"]), int(r["timestamp_ns"])) for r in csv.DictReader(open(pos, newline=""))]
    for row, (flag, stamp) in zip(reader, keys):
        for bit, side in ((1, "L"), (2, "R")):
            if flag & bit:
                start = header.index(f"{side}_j00_quat_w")
                rows[bit].append((stamp / 1e9, [[float(row[start + 4 * j + k]) for k in range(4)] for j in range(20)]))

def angle(a, b):
    dot = abs(sum(x * y for x, y in zip(a, b)))
    na = math.sqrt(sum(x * x for x in a)) * math.sqrt(sum(y * y for y in b))
    return 0.0 if na < 1e-12 else 2 * math.degrees(math.acos(min(1.0, dot / na)))

# By the rows' own stamps, not their number: a busy machine records fewer
# rows a second, the hands move by the clock.
for bit, hand in ((1, "left"), (2, "right")):
    if not rows[bit] or rows[bit][-1][0] - rows[bit][0][0] < 13.0:
        span = rows[bit][-1][0] - rows[bit][0][0] if rows[bit] else 0.0
        fail(f"{hand}: {len(rows[bit])} rows over {span:.1f} s, fewer than 13 s")
        continue
    first = rows[bit][0][0] + 1.0
    r = [q for t, q in rows[bit] if first <= t < first + 12.0]
    turns = [max(angle(r[i][j], r[i - 1][j]) for j in range(20)) for i in range(1, len(r))]
    changed = sum(t > 0.01 for t in turns) / len(turns)
    # A finger bends at its knuckle and middle joint: its middle joint frame
    # turns with both.
    bends = []
    for finger in range(5):
        j = 1 + 4 * finger
        sample = r[::8]
        bends.append(max(angle(a[j], b[j]) for a in sample for b in sample))
    print(f"  {hand}: joints turned on {100 * changed:.1f} % of row pairs, largest turn {max(turns):.1f} deg, "
          f"fingers bend through {', '.join(f'{b:.0f}' for b in bends)} deg")
    if changed < 0.9:
        fail(f"{hand}: joints turned on fewer than 90 % of row pairs")
    if max(turns) > 45.0:
        fail(f"{hand}: a joint turned by more than 45 degrees between two rows")
    if min(bends) < 30.0:
        fail(f"{hand}: a finger bent through less than 30 degrees")

def png(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat = 8, b""
    while at < len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + size]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            idat += body
        at += 12 + size
    assert depth == 8 and colour in (2, 6)
    step = 3 if colour == 2 else 4
    raw, stride = zlib.decompress(idat), width * step
    out, prev, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - step] if i >= step else 0
            b, c = prev[i], (prev[i - step] if i >= step else 0)
            if kind == 1: line[i] = (line[i] + a) & 255
            elif kind == 2: line[i] = (line[i] + b) & 255
            elif kind == 3: line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out.append(bytes(line))
        prev = line
    return width, height, step, out

try:
    wa, ha, sa, a = png(work + "/a.png")
    wb, hb, sb, b = png(work + "/b.png")
except (OSError, AssertionError) as e:
    fail(f"screenshots: {e!r}")
else:
    differ = 0
    for ra, rb in zip(a, b):
        for x in range(min(wa, wb)):
            pa, pb = ra[x * sa:x * sa + 3], rb[x * sb:x * sb + 3]
            if max(abs(u - v) for u, v in zip(pa, pb)) > 24:
                differ += 1
    print(f"  screenshots a second apart differ in {differ} pixels")
    # The changing figures beside the view make a few hundred pixels; the
    # moving hands some thousands.
    if differ < 1500:
        fail("the hands did not move between the screenshots")
sys.exit(0 if ok else 1)
PY
  )
  status=$?
  return "$status"
}
if [[ ${1:-} == --moving-hands ]]; then
  moving_hands "$2" "$3" && { echo "smoke: ok    moving hands"; exit 0; }
  echo "smoke: FAIL  moving hands"
  exit 1
fi

# The AppImage's --appimage-extract gives the AppDir file for file: the same
# names, types, modes and link targets, the same contents.
#   scripts/smoke-package.sh --extraction <AppImage> <AppDir>
extraction() {
  local appimage appdir work listed status=0
  appimage=$(readlink -f "$1")
  appdir=$(readlink -f "$2")
  work=$(mktemp -d)
  listed() { (cd "$1" && find . -printf '%P %M %s %l\n' | LC_ALL=C sort); }
  (cd "$work" && "$appimage" --appimage-extract >/dev/null) || status=1
  if [[ $status -eq 0 ]] && ! diff <(listed "$appdir") <(listed "$work/squashfs-root") >"$work/listing.diff"; then
    echo "  names, modes or links differ (AppDir <, extracted >):"
    sed 's/^/  | /' "$work/listing.diff" | head -n 40
    status=1
  fi
  if [[ $status -eq 0 ]] && ! diff -r --no-dereference "$appdir" "$work/squashfs-root" >&2; then
    status=1
  fi
  rm -rf "$work"
  return "$status"
}
if [[ ${1:-} == --extraction ]]; then
  extraction "$2" "$3" && { echo "smoke: ok    --appimage-extract gives the AppDir file for file"; exit 0; }
  echo "smoke: FAIL  --appimage-extract gives the AppDir file for file"
  exit 1
fi

build=$(cd "$1" && pwd)
here=$(dirname "$0")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
out=$build/package
appimage=$out/new_zelora-$version-x86_64.AppImage

# Each run goes into the phase table of `make test` when there is one.
timed() {
  if [[ -n ${ZELORA_PHASE_LOG:-} ]]; then
    bash "$here/phase.sh" "$ZELORA_PHASE_LOG" "$@"
  else
    "${@:2}"
  fi
}

# The tarball unpacked in a folder whose name holds a space and a quote, and
# the smoke run on it.
tarball() (
  local unpacked dir
  unpacked=$(mktemp -d)
  trap 'rm -rf "$unpacked"' EXIT
  dir="$unpacked/unpacked copy's place"
  mkdir -p "$dir"
  tar -C "$dir" -xzf "$out/new_zelora-$version-x86_64.tar.gz"
  echo "== smoke run: the tarball unpacked in \"$dir\""
  timed "smoke run: tarball unpacked" bash "$here/smoke.sh" "$build" "$dir/new_zelora.AppDir" "$out/smoke-unpacked.png"
)

# The packaging wrote the image's digest: a copy with one byte of its image
# changed is named damaged and extracts nothing.
damaged() (
  local work damaged at byte said
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  echo "== a damaged copy of the AppImage"
  damaged=$work/damaged.AppImage
  cp "$appimage" "$damaged"
  at=$(($(stat -c %s "$damaged") / 2))
  byte=$(od -An -tu1 -j "$at" -N 1 "$damaged" | tr -d ' ')
  printf "\\$(printf %03o $((byte ^ 255)))" | dd of="$damaged" bs=1 seek="$at" conv=notrunc status=none
  if said=$(cd "$work" && "$damaged" --appimage-extract 2>&1 >/dev/null) ||
     [[ $said != *'the image is damaged: its contents differ from the digest'* || -e $work/squashfs-root ]]; then
    echo "smoke: FAIL  a damaged copy is named damaged and extracts nothing (it said: $said)"
    exit 1
  fi
  echo "smoke: ok    a damaged copy is named damaged and extracts nothing"
)

# Every part stands alone: a display, gloves, temporary and runtime folders
# of its own (Xvfb picks a free display number, -displayfd; the update server
# a free port), screenshots under names of their own, and a root's runs under
# that root's lock. The longest first, so that the short ones fill the gaps.
parts_begin smoke
trap parts_end EXIT
# The AppImage on clean Debian 12, 13 and testing roots holding only what a
# plain desktop gives it (its roots take slots of their own), and Chinese
# typed into it through an input method.
part_own_slots "clean desktops" timed "clean desktops" bash "$here/smoke-desktops.sh" "$build"
# The AppImage as a user starts it: mounted (the moving-hands run is its
# smoke run) and extracted, each from a folder of its own.
part "moving hands: AppImage mounted" \
  timed "moving hands: AppImage mounted" bash "$here/smoke-package.sh" --moving-hands "$build" "$appimage"
# The AppImage updates itself through its window from one AppImage to a
# newer one, and refuses bad downloads.
part self-update timed self-update bash "$here/smoke-update.sh" "$build"
part "input methods" timed "input methods" bash "$here/smoke-input-method.sh" "$build"
part "smoke run: AppDir" timed "smoke run: AppDir" bash "$here/smoke.sh" "$build" "$out/new_zelora.AppDir" "$out/smoke.png"
part "smoke run: tarball unpacked" tarball
part "smoke run: AppImage extracted" timed "smoke run: AppImage extracted" \
  bash "$here/smoke.sh" "$build" "$appimage" "$out/smoke-extracted.png" --appimage-extract-and-run
part AppRun timed AppRun bash "$here/test-apprun.sh" "$out/new_zelora.AppDir/AppRun"
# The AppImage's own extraction against the AppDir.
part "AppImage extraction" timed "AppImage extraction" bash "$here/smoke-package.sh" --extraction "$appimage" "$out/new_zelora.AppDir"
part "damaged copy" damaged
parts_run
