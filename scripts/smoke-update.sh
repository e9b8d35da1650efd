#!/usr/bin/env bash
# The self-update as a user does it, on the packaged AppImage under a virtual
# display with a window manager. A local update server (zelora_updatesim)
# announces a newer version whose AppImage the run makes from the package
# itself, with one more file in it. The 1.6.x AppImage, started from a folder
# of its own, shows the prompt; "下载" (Return) downloads and verifies the
# newer one; a click on 关于 and one on "立即更新" hand it to the updater,
# and the program quits. Checked: the file replaced in place by the newer
# one, the old one kept beside it as the backup, the newer one started from
# the same path and running the new content, the updater's log lines, and
# nothing left mounted or in the temporary folder once it is closed. Then
# three downloads that must be refused (a wrong digest, a plain ELF with the
# right digest, a download cut short), each with its failure text in the
# program's log and the AppImage left byte for byte as it was.
# The about page just before "立即更新" is kept as
# <build dir>/package/smoke-update.png.
#   scripts/smoke-update.sh <build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/smoke-common.sh"

build=$(cd "$1" && pwd)
shot=$build/package/smoke-update.png
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
old=$build/package/new_zelora-$version-x86_64.AppImage
# The release announced: one patch level above. The program's own version
# is compiled in, so the newer AppImage still says it is $version; only the
# manifest's version is compared, and the content tells the two apart.
newer=${version%.*}.$((${version##*.} + 1))
name=new_zelora-$version-x86_64.AppImage
installer=new_zelora-$newer-x86_64.AppImage
marker_file=update-run.txt
# The user's folder: a blank and a quote in it, as in a user's file names.
folder="user's apps"

work=$(mktemp -d)
mkdir -m 700 "$work/runtime"
mkdir "$work/tmp"
export XDG_RUNTIME_DIR=$work/runtime
checks=0
failures=0
check_label=update
server_pid=
twm_pid=

xdo() { LC_ALL=C.UTF-8 xdotool "$@"; }

# Every process this run started from an AppImage, and the updater: those
# that run a program under the work folder or work in a folder there.
run_pids() {
  find /proc -mindepth 2 -maxdepth 2 \( -name exe -o -name cwd \) -lname "$work/*" -printf '%h\n' 2>/dev/null |
    sed 's|^/proc/||' | sort -u | grep -vx "$$" || true
}

env_of() {  # env_of <pid> <name>
  local entry
  while IFS= read -r entry; do
    [[ $entry == "$2="* ]] && { printf '%s\n' "${entry#*=}"; return 0; }
  done < <(environment_of "$1")
  return 0
}

# Ends whatever of the run is still going; a case that broke off leaves the
# next one a clean screen. Nothing here may fail: it also runs on exit.
stop_run() {
  local pids m
  pids=$(run_pids)
  [[ -n $pids ]] && kill -TERM $pids 2>/dev/null || true
  for _ in $(seq 50); do [[ -z $(run_pids) ]] && break; sleep 0.1; done
  pids=$(run_pids)
  [[ -n $pids ]] && kill -KILL $pids 2>/dev/null || true
  # Only tidies: a mount or a file left behind has failed a check already.
  for m in $(awk -v w="$work/" 'index($2, w) == 1 { print $2 }' /proc/mounts); do
    fusermount3 -u -z "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done
  find "$work/tmp" -mindepth 1 -delete 2>/dev/null || true
  if [[ -n $server_pid ]]; then stop_server; fi
  return 0
}

cleanup() {
  stop_run
  [[ -n $twm_pid ]] && kill -TERM "$twm_pid" 2>/dev/null || true
  [[ -n ${xvfb_pid:-} ]] && kill -TERM "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A step that the rest of its case needs: says why it stopped.
broken() {  # broken <what> <log>
  echo "update: FAIL  $1"
  failures=$((failures + 1))
  [[ -f ${2:-} ]] && sed 's/^/  | /' "$2"
  return 1
}

no_staged_copy() {  # no_staged_copy <AppImage> [--nor-backup]
  [[ -z $(find "$(dirname "$1")" -maxdepth 1 -name '.zelora-update-*') ]] &&
    [[ ${2:-} != --nor-backup || ! -e $1.previous ]]
}
sha() { sha256sum <"$1" | cut -d' ' -f1; }
same_sha() { [[ -f $1 && $(sha "$1") == "$2" ]]; }

manifest() {  # manifest <served folder> <sha256> <size>: latest.json announcing the newer version
  printf '{"version": "%s", "platform": "linux-x86_64", "installer": "%s", "sha256": "%s", "size": %s}\n' \
    "$newer" "$installer" "$2" "$3" >"$1/latest.json"
}

start_server() {  # start_server <folder> [options]: url is its base URL
  local out
  exec {out}< <(exec "$build/tools/zelora_updatesim" --root "$@" 2>>"$work/server.log")
  server_pid=$!
  url=
  read -r -t 20 url <&"$out" || true
  exec {out}<&-
  [[ -n $url ]]
}
stop_server() {
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

# launch <AppImage> <case folder>: the AppImage started as a user starts it,
# from its folder, with settings, caches and the update cache under the case folder,
# the temporary folder $work/tmp and the update server at $url; its output in
# <case folder>/app.log, app_pid its process.
launch() {
  (
    cd "$(dirname "$1")"
    unset QT_QPA_PLATFORM QT_PLUGIN_PATH LD_LIBRARY_PATH APPDIR APPIMAGE ARGV0 OWD ZELORA_DATA_ROOT \
          ZEQ_UPDATE_DISABLE APPIMAGE_EXTRACT_AND_RUN
    export XDG_CONFIG_HOME=$2/config XDG_DATA_HOME=$2/data XDG_CACHE_HOME=$2/cache TMPDIR=$work/tmp
    export ZEQ_KEEP_DISPLAY=1 ZEQ_UPDATE_BASE_URL=$url
    exec "$1"
  ) >"$2/app.log" 2>&1 &
  app_pid=$!
}

# The program started from that AppImage file: APPIMAGE names the file and
# it runs from inside its APPDIR. Prints nothing while there is none.
program_of() {  # program_of <AppImage> [pid to pass over]
  local p appdir
  for p in $(run_pids); do
    [[ $p == "${2:-}" ]] && continue
    [[ $(env_of "$p" APPIMAGE) == "$1" ]] || continue
    appdir=$(env_of "$p" APPDIR)
    [[ -n $appdir && $(readlink "/proc/$p/exe" 2>/dev/null) == "$appdir/"* ]] && { echo "$p"; return 0; }
  done
  return 0
}
wait_program() {  # wait_program <AppImage> <seconds> [pid to pass over]
  local end=$((SECONDS + $2)) p
  while ((SECONDS < end)); do
    p=$(program_of "$1" "${3:-}")
    [[ -n $p ]] && { echo "$p"; return 0; }
    sleep 0.2
  done
  return 1
}

# The id of a shown window of that process whose title matches.
window_of() {  # window_of <title regex> <pid> <seconds>
  local end=$((SECONDS + $3)) w
  while ((SECONDS < end)); do
    for w in $(xdo search --onlyvisible --name "$1" 2>/dev/null); do
      [[ $(xdo getwindowpid "$w" 2>/dev/null) == "$2" ]] && { echo "$w"; return 0; }
    done
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.3
  done
  return 1
}

# Keys to a window: the pointer goes into it (the window manager gives the
# focus to the window under the pointer) and the window is focused.
press() {  # press <window> <key...>
  xdo mousemove --window "$1" 8 8
  xdo windowfocus "$1" 2>/dev/null || true
  sleep 0.3
  xdo key "${@:2}"
}

wait_line() {  # wait_line <file> <extended regex> <seconds> [pid that must stay alive]
  local end=$((SECONDS + $3))
  while ((SECONDS < end)); do
    grep -Eq -- "$2" "$1" 2>/dev/null && return 0
    if [[ -n ${4:-} ]] && ! kill -0 "$4" 2>/dev/null; then
      grep -Eq -- "$2" "$1" 2>/dev/null
      return
    fi
    sleep 0.3
  done
  return 1
}

# lines_in_order <file> <fixed text...>: each text on the line of the text
# before it or on a later one.
lines_in_order() {
  local file=$1 from=1 at
  shift
  for text in "$@"; do
    at=$(tail -n "+$from" "$file" | grep -nF -m1 -- "$text" | cut -d: -f1) || return 1
    [[ -n $at ]] || return 1
    from=$((from + at - 1))
  done
}

wait_gone() {  # wait_gone <pid> <seconds>: true once the process has ended
  local end=$((SECONDS + $2))
  while ((SECONDS < end)); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.2
  done
  return 1
}

# Where the program's widgets are, read off the screen: the screen as a PPM
# and a small reader that prints "x y" of the centre of what it looks for.
#   look <what> <window>: what is about (the rightmost icon in the main
#   window's top bar) or install (the blue action button of the about
#   dialog, the only one its version page shows once the installer is ready)
look() {
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdo getwindowgeometry --shell "$2")"
  # The size is right; the place is the frame's under a reparenting window
  # manager. The pointer moved to the window's own corner tells where it is.
  xdo mousemove --window "$2" 0 0
  eval "$(xdo getmouselocation --shell)"
  "$build/tools/zelora_screengrab" "$work/screen.ppm" >/dev/null 2>&1 || return 1
  python3 - "$work/screen.ppm" "$1" "$X" "$Y" "$WIDTH" "$HEIGHT" <<'PY'
import re, sys

path, what, wx, wy, ww, wh = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:])
data = open(path, "rb").read()
head = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
width, height = int(head[1]), int(head[2])
pixels = data[head.end():]

def pixel(x, y):
    at = 3 * (y * width + x)
    return pixels[at:at + 3]

def inside(x0, y0, x1, y1):
    return range(max(0, x0), min(width, x1)), range(max(0, y0), min(height, y1))

if what == "about":
    # The top bar is 44 px high with its 36 px buttons 4 px from its top;
    # the icons are drawn light (#D4D4D4) on the dark bar. Columns holding
    # light pixels form one group per icon.
    xs, ys = inside(wx, wy + 4, wx + ww, wy + 40)
    light = {}
    for y in ys:
        for x in xs:
            if min(pixel(x, y)) >= 0xA0:
                light.setdefault(x, []).append(y)
    if not light:
        sys.exit("no light icon in the top bar")
    columns = sorted(light)
    group = [columns[-1]]
    for x in reversed(columns[:-1]):
        if group[-1] - x > 3:
            break
        group.append(x)
    rows = [y for x in group for y in light[x]]
    if max(group) - min(group) > 26 or max(rows) - min(rows) > 26:
        sys.exit(f"the rightmost light thing of the top bar is no icon: columns {min(group)}-{max(group)}")
    print((min(group) + max(group)) // 2, (min(rows) + max(rows)) // 2)
else:
    # The action button's 1 px border is #5dade2.
    xs, ys = inside(wx, wy, wx + ww, wy + wh)
    colour = bytes.fromhex("5dade2")
    found = [(x, y) for y in ys for x in xs if pixel(x, y) == colour]
    if not found:
        sys.exit("no action button in the dialog")
    x0, x1 = min(p[0] for p in found), max(p[0] for p in found)
    y0, y1 = min(p[1] for p in found), max(p[1] for p in found)
    if x1 - x0 < 100 or y1 - y0 < 30 or y1 - y0 > 60:
        sys.exit(f"the blue border at {x0},{y0}-{x1},{y1} is no single button")
    print((x0 + x1) // 2, (y0 + y1) // 2)
PY
}
# The same place on two looks half a second apart: the dialog has settled.
look_steady() {  # look_steady <what> <window> <seconds>
  local end=$((SECONDS + $3)) a b
  while ((SECONDS < end)); do
    a=$(look "$1" "$2" 2>/dev/null) || { sleep 0.5; continue; }
    sleep 0.5
    b=$(look "$1" "$2" 2>/dev/null) || continue
    [[ $a == "$b" ]] && { echo "$a"; return 0; }
  done
  look "$1" "$2" >&2 || true
  return 1
}
click_at() {  # click_at "<x> <y>"
  xdo mousemove $1
  sleep 0.2
  xdo click 1
}

# Closing a main window as a user does: once the program's dialogs have
# gone (a window a modal dialog still blocks ignores the close, and on a
# loaded machine a prompt just answered can take seconds to go), the window
# manager's close (F12 in this run's twm configuration) on the window under
# the pointer.
close_window() {  # close_window <window>
  local pid end=$((SECONDS + 30)) w others
  pid=$(xdo getwindowpid "$1" 2>/dev/null) || pid=
  while [[ -n $pid ]] && ((SECONDS < end)); do
    others=0
    # Top-level ones only (under twm a frame holds each): deeper down the
    # program has a named window of its own that is no dialog.
    for w in $(xdo search --onlyvisible --maxdepth 2 --pid "$pid" --name . 2>/dev/null); do
      [[ $w == "$1" ]] || others=$((others + 1))
    done
    ((others == 0)) && break
    sleep 0.3
  done
  xdo mousemove --window "$1" 200 200
  sleep 0.3
  xdo key F12
}

# Once the program has ended: its runtime ends too, unmounts its image and
# removes its mount point; nothing of the run stays in the temporary folder.
all_ended() {
  local end=$((SECONDS + $1))
  while ((SECONDS < end)); do
    [[ -z $(run_pids) ]] && return 0
    sleep 0.2
  done
  return 1
}
left_clean() {  # left_clean <APPDIR the program had>
  check "no process of the run is left" all_ended 20
  check "nothing is left mounted" bash -c '
    ! grep -qF " $1 " /proc/mounts && ! awk -v w="$2/" "index(\$2, w) == 1" /proc/mounts | grep -q .' _ "$1" "$work"
  check "the temporary folder is empty (no mount point, no updater script)" \
    bash -c '[[ -z $(ls -A "$1") ]]' _ "$work/tmp"
}

# --- Preparation -----------------------------------------------------------

[[ -f $old ]] || { echo "update: FAIL  no AppImage at $old (make package)"; exit 1; }
for tool in zelora_updatesim zelora_screengrab; do
  [[ -x $build/tools/$tool ]] || { echo "update: FAIL  $build/tools/$tool is not built"; exit 1; }
done
started=$SECONDS

# The newer AppImage: the same runtime, the same image with one file more,
# and its digest written as the packaging writes it. Its image is packed
# with the package's compressor, whose decoder the runtime reads it with,
# but at zstd's fastest level: the level leaves the format as it is, and the
# package's own level costs some 27 CPU-seconds here for nothing the run
# checks.
newer_appimage() {
  local level=()
  offset=$("$old" --appimage-offset) && [[ $offset =~ ^[0-9]+$ ]] &&
    compression=$(unsquashfs -s -o "$offset" "$old" | sed -n 's/^Compression //p') && [[ -n $compression ]] &&
    unsquashfs -q -n -o "$offset" -d "$work/newer.AppDir" "$old" >/dev/null &&
    printf '%s\n' "$marker" >"$work/newer.AppDir/$marker_file" &&
    { [[ $compression != zstd ]] || level=(-Xcompression-level 1); } &&
    mksquashfs "$work/newer.AppDir" "$work/newer.img" -comp "$compression" "${level[@]}" -all-root -noappend -quiet >/dev/null &&
    { head -c "$offset" "$old" && cat "$work/newer.img"; } >"$work/$installer" &&
    "$build/packaging/runtime/appimage-digest" "$work/$installer" &&
    chmod 755 "$work/$installer" &&
    rm -rf "$work/newer.AppDir" "$work/newer.img"
}
marker="newer build $newer made $(date -u +%FT%TZ) in $work"
newer_appimage || { echo "update: FAIL  the newer AppImage made from $old (its --appimage-offset, its image)"; exit 1; }
old_sha=$(sha "$old")
new_sha=$(sha "$work/$installer")
new_size=$(stat -c %s "$work/$installer")
echo "update: $name ($old_sha) and $installer ($new_sha, $new_size bytes, $compression)"

start_display "$work"
cat >"$work/twmrc" <<'EOF'
RandomPlacement
DecorateTransients
NoGrabServer
TitleFont "fixed"
MenuFont "fixed"
IconFont "fixed"
ResizeFont "fixed"
IconManagerFont "fixed"
"F12" = : window|frame|title : f.delete
EOF
twm -f "$work/twmrc" >"$work/twm.log" 2>&1 &
twm_pid=$!
for _ in $(seq 50); do xdo search --name '^TWM Icon Manager$' >/dev/null 2>&1 && break; sleep 0.1; done

# --- The update, installed and started -----------------------------------

update_run() {
  local case=$work/update target prompt main about at log status old_appdir cache ulog new_pid new_appdir
  mkdir -p "$case/$folder" "$case/served"
  target=$case/$folder/$name
  cp -p "$old" "$target"
  cp "$work/$installer" "$case/served/$installer"
  manifest "$case/served" "$new_sha" "$new_size"
  start_server "$case/served" || { broken "the update server started" "$work/server.log"; return 1; }
  launch "$target" "$case"
  log=$case/app.log

  old_pid=$(wait_program "$target" 60) || { broken "the $version AppImage started" "$log"; return 1; }
  old_appdir=$(env_of "$old_pid" APPDIR)
  prompt=$(window_of '^Zelora 更新$' "$old_pid" 90) || { broken "the update prompt showed" "$log"; return 1; }
  press "$prompt" Return
  check "\"下载\" on the prompt started the download" \
    wait_line "$log" "^\[update\] user accepted download of $newer\$" 20 "$app_pid"
  wait_line "$log" "^\[update\] $newer downloaded and verified: " 120 "$app_pid" ||
    { broken "the download finished and was verified" "$log"; return 1; }
  echo "update: ok    the download finished and was verified"
  cache=$(sed -n "s/^\[update\] $newer downloaded and verified: //p" "$log" | tail -n1)
  check "the cached installer is the served one" same_sha "$cache" "$new_sha"

  main=$(window_of '^Korvane Zelora$' "$old_pid" 10) || { broken "the main window is shown" "$log"; return 1; }
  at=$(look_steady about "$main" 20) || { broken "the 关于 button found in the main window's top bar" "$log"; return 1; }
  click_at "$at"
  about=$(window_of '^关于$' "$old_pid" 20) || { broken "a click on 关于 opened the about dialog" "$log"; return 1; }
  at=$(look_steady install "$about" 20) || { broken "\"立即更新\" found on the about dialog" "$log"; return 1; }
  # The page as the user saw it before the click, for a person to look at.
  "$build/tools/zelora_screengrab" "$shot" >/dev/null 2>&1 || true
  click_at "$at"

  wait_gone "$app_pid" 30 || { broken "\"立即更新\" quit the program" "$log"; return 1; }
  set +e
  wait "$app_pid"
  status=$?
  set -e
  check "\"立即更新\" quit the program with status 0 (was $status)" test "$status" -eq 0
  check "the old program's mount is gone" bash -c '! grep -qF " $1 " /proc/mounts && ! test -e "$1"' _ "$old_appdir"

  ulog=$(dirname "$cache")/appimage-update.log
  wait_line "$ulog" "^AppImage replaced; previous version: " 90 ||
    { broken "the updater replaced the AppImage" "$ulog"; return 1; }
  check "the updater logged \"AppImage replaced; previous version: $target.previous\"" \
    grep -qxF "AppImage replaced; previous version: $target.previous" "$ulog"
  check "the AppImage is the newer one, in place (sha256)" same_sha "$target" "$new_sha"
  check "the AppImage is still executable" test -x "$target"
  check "the backup is the old AppImage (sha256)" same_sha "$target.previous" "$old_sha"
  check "no staged copy is left beside it" no_staged_copy "$target"

  new_pid=$(wait_program "$target" 60 "$old_pid") || { broken "the updater started the new AppImage" "$ulog"; return 1; }
  echo "update: ok    the updater started the new AppImage"
  new_appdir=$(env_of "$new_pid" APPDIR)
  check "the new program runs the new content" grep -qxF "$marker" "$new_appdir/$marker_file"
  check "its runtime runs from the replaced file" \
    bash -c '[[ -n $(find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$1" 2>/dev/null) ]]' _ "$target"
  # Still $version inside, it checks again and is told of $newer once more;
  # Escape closes either prompt without a download.
  prompt=$(window_of '^Zelora 更新$' "$new_pid" 90) || { broken "the new program showed its prompt" "$ulog"; return 1; }
  check "the new program checked for updates" \
    lines_in_order "$ulog" "AppImage replaced; previous version: " "[update] local=$version checking $url/latest.json"
  press "$prompt" Escape
  main=$(window_of '^Korvane Zelora$' "$new_pid" 20) || { broken "the new main window is shown" "$ulog"; return 1; }
  close_window "$main"
  check "closing its window ends the new program" wait_gone "$new_pid" 30
  left_clean "$new_appdir"
  stop_server
}

echo "== update installed through the window"
update_run || true
stop_run

# --- Downloads that must be refused ----------------------------------------

# refused_run <case> <served file> <manifest sha256> <server option...> --
#   <log text...>: the prompt's "下载" alone; the log holds the texts in
#   order and the AppImage stays as it was.
refused_run() {
  local case=$work/$1 file=$2 digest=$3 target log prompt main status appdir part
  shift 3
  local options=()
  while [[ $1 != -- ]]; do options+=("$1"); shift; done
  shift
  mkdir -p "$case/$folder" "$case/served"
  target=$case/$folder/$name
  cp -p "$old" "$target"
  cp "$file" "$case/served/$installer"
  manifest "$case/served" "$digest" "$(stat -c %s "$file")"
  start_server "$case/served" "${options[@]}" || { broken "the update server started" "$work/server.log"; return 1; }
  launch "$target" "$case"
  log=$case/app.log

  old_pid=$(wait_program "$target" 60) || { broken "the $version AppImage started" "$log"; return 1; }
  appdir=$(env_of "$old_pid" APPDIR)
  prompt=$(window_of '^Zelora 更新$' "$old_pid" 90) || { broken "the update prompt showed" "$log"; return 1; }
  press "$prompt" Return
  wait_line "$log" "^\[update\] (verify failed|download failed|$newer downloaded and verified)" 120 "$app_pid" ||
    { broken "the download ended" "$log"; return 1; }
  grep -E '^\[update\] (verify|expected|download failed)' "$log" | sed 's/^/  | /'
  check "the log says: $(printf '"%s" ' "$@")" lines_in_order "$log" "$@"
  check "no installer was accepted" bash -c '! grep -q "downloaded and verified" "$1"' _ "$log"
  part=$(sed -n 's/^\[update\] downloading .* -> \(.*\) (resume from 0)$/\1/p' "$log" | tail -n1)
  if [[ $* == *"partial kept for resume"* ]]; then
    check "the partial download is kept for a resume with the $dropped bytes sent" \
      test "$(stat -c %s "$part" 2>/dev/null)" = "$dropped"
  else
    check "the refused download is deleted" bash -c '! test -e "$1" && ! test -e "${1%.part}"' _ "$part"
  fi
  check "the running AppImage is unchanged (sha256)" same_sha "$target" "$old_sha"
  check "no backup or staged copy beside it" no_staged_copy "$target" --nor-backup

  main=$(window_of '^Korvane Zelora$' "$old_pid" 10) || { broken "the main window is shown" "$log"; return 1; }
  close_window "$main"
  wait_gone "$app_pid" 30 || { broken "closing the window ended the program" "$log"; return 1; }
  set +e
  wait "$app_pid"
  status=$?
  set -e
  check "closing the window ended the program with status 0 (was $status)" test "$status" -eq 0
  stop_server
  left_clean "$appdir"
}

# A digest that is not the served file's.
echo "== refused: the served AppImage has another digest"
refused_run bad-digest "$work/$installer" "$old_sha" -- \
  "[update] verify: sha256 mismatch $new_sha" \
  "[update] verify failed (size/sha256 mismatch), installer discarded" || true
stop_run

# A plain ELF with the right digest: the newer AppImage without its AppImage
# magic, so that only the type check can refuse it.
echo "== refused: a plain ELF with the right digest"
cp "$work/$installer" "$work/plain.elf"
printf '\0\0\0' | dd of="$work/plain.elf" bs=1 seek=8 conv=notrunc status=none
refused_run plain-elf "$work/plain.elf" "$(sha "$work/plain.elf")" -- \
  "[update] expected a type-2 AppImage for linux-x86_64" \
  "[update] verify failed (size/sha256 mismatch), installer discarded" || true
stop_run

# The server closes the connection halfway through the announced length.
echo "== refused: a download cut short"
dropped=$((new_size / 2))
refused_run truncated "$work/$installer" "$new_sha" --drop-after "$dropped" -- \
  "[update] download failed (http 200): " "(partial kept for resume)" || true
stop_run

echo "update: $((SECONDS - started)) s"
if ((failures > 0)); then
  echo "update: $failures check(s) failed"
  exit 1
fi
