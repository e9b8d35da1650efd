#!/usr/bin/env bash
# Typing Chinese into the packaged program as a Chinese desktop does it:
# through an input method. A clean Debian 12 root holds what a plain desktop
# gives an AppImage, an X server, a session bus and two input methods, ibus
# with libpinyin and fcitx5 with its pinyin. Each run has a display, a
# session bus, a home and settings of its own, and one input method started
# afresh and switched to pinyin; the AppImage, copied alone into a folder of
# its own and started without the automatic run, gets the variables that
# desktop sets: QT_IM_MODULE, XMODIFIERS and GTK_IM_MODULE (ibus, fcitx5);
# only XMODIFIERS and GTK_IM_MODULE, as fcitx5 advises on a Wayland session
# where the program runs on Xwayland (ibus-xmodifiers, fcitx5-xmodifiers);
# or only the list in QT_IM_MODULES, which this Qt does not read itself
# (ibus-list, fcitx5-list). "zhangsan" and a space are typed into the 用户
# box as key presses from outside the root, then 登录 is clicked. Checked:
# the input method committed Chinese characters to the program (pinyin's
# first choice, 张三 or 章三, as a bus monitor sees it), and the one user's
# folder in Zelora.Data beside the AppImage is named in them. The run
# "none" has no input method at all: "lisi" typed as plain keys logs in
# lisi. The run "wayland" does the same with QT_QPA_PLATFORM=wayland, which
# the package has no plugin for: the program says so in one line and starts
# through xcb. "wayland-no-display" asks for wayland without any X display:
# one line and a non-zero status, not Qt's abort.
# The root is made with mmdebstrap from the Debian archive apt's sources
# name, kept under ~/.cache/new_zelora/roots/ and made anew when its package
# list changes; the run has a mount namespace of its own and unbinds what it
# bound on every way out, and a root is deleted only once nothing is mounted
# below it.
# --prepare-roots only makes the root ready, made or brought up to date as a
# run first does, so that it can be made while the package builds and the
# run later finds it ready.
#   scripts/smoke-input-method.sh <build dir> [<run> ...]
#     runs: ibus ibus-xmodifiers ibus-list fcitx5 fcitx5-xmodifiers
#           fcitx5-list none wayland wayland-no-display (all by default)
#   scripts/smoke-input-method.sh --prepare-roots
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# A plain desktop's libraries and an X server (as for the clean-desktop
# runs), a session bus, and the two input methods with their pinyin.
PACKAGES=(libegl1 libglx0 libopengl0 libx11-6 libx11-xcb1 libxcb1 libxcb-glx0 libxcb-randr0 libxcb-shm0
          libxcb-sync1 libxcb-xfixes0 libxkbcommon0 libfontconfig1 libfreetype6 libdbus-1-3 libudev1
          fonts-dejavu-core xvfb xauth
          dbus-daemon dbus-bin ibus ibus-libpinyin fcitx5 fcitx5-chinese-addons)
SUITE=bookworm

check_label=smoke-input-method
fail() { echo "smoke-input-method: $*" >&2; exit 1; }

[[ $(id -u) -eq 0 ]] || fail "needs root: it makes a Debian root and binds /dev, /proc and /sys into it"
for tool in mmdebstrap unshare chroot xdotool flock; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
source "$here/clean-root.sh"
own_mount_namespace ZELORA_INPUT_METHOD_NAMESPACE "$@"

source "$here/smoke-common.sh"
prepare=
if [[ ${1:-} == --prepare-roots ]]; then
  prepare=--prepare-roots
  shift
  (($# == 0)) || fail "usage: $0 --prepare-roots"
else
  [[ $# -ge 1 ]] || fail "usage: $0 <build dir> [<run> ...] | --prepare-roots"
  build=$(cd "$1" && pwd)
  shift
  methods=("$@")
  ((${#methods[@]} > 0)) ||
    methods=(ibus ibus-xmodifiers ibus-list fcitx5 fcitx5-xmodifiers fcitx5-list none wayland wayland-no-display)
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  appimage=$build/package/new_zelora-$version-x86_64.AppImage
  [[ -f $appimage ]] || fail "no AppImage at $appimage (make package)"
  [[ -x $build/tools/zelora_screengrab ]] || fail "$build/tools/zelora_screengrab is not built"
fi
cache=$(roots_folder)
root=$cache/$SUITE-input-methods
# One run at a time uses or remakes this root.
hold_lock "$root.lock"
clean_up_on_exit

# The cached root, made anew when its package list changed. Recommended
# packages stay out: fcitx5 recommends the system's own Qt 6 plugin, and the
# program must type through the one it carries. ibus names the file that
# holds its address by the machine's id, and Qt's plugin looks for it by
# that id: a fresh root has none.
ensure_root() {
  local wanted uri
  wanted=$(printf '%s\n' "mmdebstrap --variant=apt --no-recommends $SUITE" "${PACKAGES[@]}")
  if root_current "$root" "$wanted" /usr/bin/ibus-daemon; then
    return 0
  fi
  uri=$(debian_archive)
  [[ -n $uri ]] || fail "apt's sources name no Debian archive to make the $SUITE root from"
  echo "smoke-input-method: making the $SUITE root (only: ${PACKAGES[*]})"
  rm -f "$root.packages"
  remove_root "$root"
  make_root "$root" "$SUITE" "$uri" 'APT::Install-Recommends "false"' "${PACKAGES[@]}" ||
    fail "mmdebstrap could not make the $SUITE root (is the Debian archive at $uri reachable?)"
  chroot "$root.new" dbus-uuidgen >"$root.new/etc/machine-id"
  keep_root "$root" "$wanted"
}

# A run killed outright leaves its daemons running in the root; with the
# lock held, none of them is another run's.
end_in_root "$root"
ensure_root
if [[ -n $prepare ]]; then
  echo "$check_label: the $SUITE root is ready: $root"
  exit 0
fi
bind_into "$root"

checks=0
failures=0
xdo() { LC_ALL=C.UTF-8 xdotool "$@"; }

# in_env <command...>: a command in the root with the run's environment.
# The lock stays with this script: a daemon that outlived a killed run must
# not hold it.
in_env() { run_in_root "$root" /usr/bin/env -i "${env[@]}" "$@"; }
# start_in_env <command...>: the same in the background; started_pid is its
# process.
start_in_env() { start_in_root "$root" /usr/bin/env -i "${env[@]}" "$@"; }

# until_true <seconds> <command...>: runs the command every 0.3 s until it
# succeeds (true) or the time is up (false).
until_true() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.3
  done
}

# The 用户 box and the 登录 button, read off the screen: the lowest box
# (#3a3a3a border) in the main window's left panel with a button (#3e3e3e
# border) right beside it on the same row; prints "x y" of the box's centre,
# then of the button's.
look_login() {
  local window=$1 X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdo getwindowgeometry --shell "$window")"
  "$build/tools/zelora_screengrab" "$work/screen.ppm" >/dev/null 2>&1 || return 1
  python3 - "$work/screen.ppm" "$X" "$Y" "$WIDTH" "$HEIGHT" <<'PY'
import re, sys

path, wx, wy, ww, wh = sys.argv[1], *map(int, sys.argv[2:])
data = open(path, "rb").read()
head = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
width, height = int(head[1]), int(head[2])
pixels = data[head.end():]
box, button = bytes.fromhex("3a3a3a"), bytes.fromhex("3e3e3e")

def runs(y, colour):
    """Horizontal runs of the colour at least 30 px long on row y: (start, end)."""
    out, x, end = [], wx, min(width, wx + ww // 3)
    row = pixels[3 * y * width:3 * (y + 1) * width]
    while x < end:
        if row[3 * x:3 * x + 3] == colour:
            s = x
            while x < end and row[3 * x:3 * x + 3] == colour:
                x += 1
            if x - s >= 30:
                out.append((s, x - 1))
        else:
            x += 1
    return out

found = None
for y in range(max(0, wy), min(height, wy + wh)):
    for b0, b1 in runs(y, box):
        for c0, c1 in runs(y, button):
            if 0 < c0 - b1 <= 30:
                # The bottom edges: the same runs further down.
                for y2 in range(y + 20, min(height, y + 60)):
                    if (b0, b1) in runs(y2, box) and (c0, c1) in runs(y2, button):
                        found = ((b0 + b1) // 2, (y + y2) // 2, (c0 + c1) // 2, (y + y2) // 2)
                        break
if not found:
    sys.exit("no box with a button beside it in the left panel")
print(*found)
PY
}
look_login_steady() {  # look_login_steady <window> <seconds>
  local end=$((SECONDS + $2)) a b
  while ((SECONDS < end)); do
    a=$(look_login "$1" 2>/dev/null) || { sleep 0.5; continue; }
    sleep 0.5
    b=$(look_login "$1" 2>/dev/null) || continue
    [[ $a == "$b" ]] && { echo "$a"; return 0; }
  done
  look_login "$1" >&2 || true
  return 1
}

# The text an input method handed the program, from the bus monitor's log:
# ibus's CommitText carries it as the text of an IBusText, fcitx5's
# CommitString as its one string.
committed() {
  python3 - "$work/commits.log" <<'PY'
import re, sys

text = open(sys.argv[1], encoding="utf-8", errors="replace").read()
for block in re.split(r"\n(?=signal )", text):
    if "member=CommitText" in block or "member=CommitString" in block:
        strings = [s for s in re.findall(r'string "((?:[^"\\]|\\.)*)"', block) if s not in ("IBusText", "IBusAttrList")]
        if strings:
            print(strings[0])
            sys.exit(0)
sys.exit(1)
PY
}

# Whether every character of the text is a Chinese character.
chinese() {
  python3 -c 'import sys, unicodedata
t = sys.argv[1]
sys.exit(0 if t and all(unicodedata.name(c, "").startswith("CJK UNIFIED IDEOGRAPH") for c in t) else 1)' "$1"
}

# Setting the engine exits with 1 even where it took (ibus 1.5.27): the
# engine it then names tells.
ibus_ready() {
  in_env ibus engine libpinyin >/dev/null 2>&1 || true
  [[ $(in_env ibus engine 2>/dev/null) == libpinyin ]]
}
# The input context ibus has focused: with no client's focused, its own
# stand-in.
ibus_context() {
  in_env dbus-send --address="$(in_env ibus address)" --print-reply --dest=org.freedesktop.IBus \
    /org/freedesktop/IBus org.freedesktop.IBus.CurrentInputContext 2>/dev/null | sed -n 's/^ *object path "\(.*\)"$/\1/p'
}
ibus_focused() { [[ $(ibus_context) == /org/freedesktop/IBus/InputContext_* && $(ibus_context) != "$ibus_idle" ]]; }
fcitx5_answers() { [[ $(in_env fcitx5-remote 2>/dev/null) == [012] ]]; }
fcitx5_active() { in_env fcitx5-remote -o 2>/dev/null; [[ $(in_env fcitx5-remote 2>/dev/null) == 2 ]]; }
users_made() { [[ -n $(ls -A "$work/$folder/Zelora.Data/assets/users" 2>/dev/null) ]]; }

# into_the_box <"x y"> <check>: clicks into the 用户 box until <check> says
# the input method took the program's focus there, for up to 30 s. The
# program's plug-in asks the input method for its input context over the
# bus once the window shows; on a loaded machine the click can come before
# the answer, and that focus is not handed on: the focus goes to the next
# control and back, as a user would click again.
into_the_box() {
  local end=$((SECONDS + 30))
  # shellcheck disable=SC2086
  xdo mousemove $1 click 1
  until until_true 5 "$2"; do
    ((SECONDS < end)) || return 1
    xdo key Tab
    sleep 0.3
    # shellcheck disable=SC2086
    xdo mousemove $1 click 1
  done
}

# broken <what>: a step the rest of the run needs did not happen.
broken() {
  echo "$check_label: FAIL  $method: $1"
  checks=$((checks + 1))
  failures=$((failures + 1))
  return 1
}

# The variables a desktop names its input method by, for <ibus | fcitx5>
# and a run's way of naming it; added to env.
name_input_method() {  # name_input_method <ibus | fcitx5> <qt | xmodifiers | list>
  local key=${1/fcitx5/fcitx}
  case $2 in
    qt) env+=(QT_IM_MODULE="$key" XMODIFIERS="@im=$key" GTK_IM_MODULE="$key") ;;
    xmodifiers) env+=(XMODIFIERS="@im=$key" GTK_IM_MODULE="$key") ;;
    # KDE's Wayland session's list, the running method's entry first.
    list) [[ $1 == fcitx5 ]] && env+=("QT_IM_MODULES=wayland;fcitx;ibus") || env+=("QT_IM_MODULES=wayland;ibus")
          env+=(XDG_SESSION_TYPE=wayland) ;;
  esac
}

# The lines the program wrote about the wayland platform it was asked for.
platform_lines() { grep -c 'QT_QPA_PLATFORM=wayland' "$work/app.log" || true; }
# said_once <pattern>: it wrote one such line, and the line matches.
said_once() { [[ $(platform_lines) == 1 ]] && grep -q -- "$1" "$work/app.log"; }

# wayland-no-display: QT_QPA_PLATFORM=wayland and no X display; the program
# ends by itself with one line and a status of its own.
run_without_display() {
  local inside=/tmp/zelora-input-method-smoke name status=0 lines
  work=$root$inside
  name=$(basename "$appimage")
  remove_root "$work"
  mkdir -p "$work/tmp" "$work/home" "$work/cwd" "$work/app"
  mkdir -m 700 "$work/runtime"
  cp "$appimage" "$work/app/$name"
  env=(HOME="$inside/home" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 XDG_RUNTIME_DIR="$inside/runtime"
       TMPDIR="$inside/tmp" XDG_SESSION_TYPE=wayland QT_QPA_PLATFORM=wayland)
  in_env ZEQ_UPDATE_DISABLE=1 ZEQ_KEEP_DISPLAY=1 APPIMAGE_EXTRACT_AND_RUN=1 /bin/sh -c 'cd "$1" && exec timeout 120 "$2"' _ \
    "$inside/cwd" "$inside/app/$name" >"$work/app.log" 2>&1 || status=$?
  lines=$(grep -c . "$work/app.log" || true)
  check "$method: ended by itself with a non-zero status, not Qt's abort (status $status)" \
    test "$status" -ne 0 -a "$status" -ne 134 -a "$status" -ne 124
  check "$method: wrote one line and nothing else ($lines lines)" test "$lines" -eq 1
  check "$method: the line says that it runs on X11 only" said_once 'QT_QPA_PLATFORM=wayland: .*X11 only'
  if ((status == 0 || status == 134 || status == 124 || lines != 1)); then
    echo "$check_label: program log ($method):"
    sed 's/^/  | /' "$work/app.log"
  fi
}

# run_case <run>: one of the runs the head of this file names.
run_case() {
  method=$1
  local inside=/tmp/zelora-input-method-smoke name typed window at box button bus text users failed=$failures ibus_idle=
  local im naming=
  case $method in
    ibus | fcitx5) im=$method naming=qt ;;
    ibus-xmodifiers | fcitx5-xmodifiers | ibus-list | fcitx5-list) im=${method%-*} naming=${method#*-} ;;
    none | wayland) im=none ;;
    wayland-no-display) run_without_display; return 0 ;;
    *) fail "unknown run $method (ibus, ibus-xmodifiers, ibus-list, fcitx5, fcitx5-xmodifiers, fcitx5-list, none, wayland or wayland-no-display)" ;;
  esac
  work=$root$inside
  folder="the user's apps"
  name=$(basename "$appimage")
  remove_root "$work"
  mkdir -p "$work/tmp" "$work/config" "$work/share" "$work/cache" "$work/home" "$work/cwd" "$work/$folder"
  mkdir -m 700 "$work/runtime"
  cp "$appimage" "$work/$folder/$name"
  : >"$work/commits.log"

  start_root_display "$root" "$work" || { broken "Xvfb started in the root"; return 1; }
  env=(HOME="$inside/home" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 DISPLAY="$DISPLAY"
       XDG_RUNTIME_DIR="$inside/runtime" XDG_CONFIG_HOME="$inside/config" XDG_DATA_HOME="$inside/share"
       XDG_CACHE_HOME="$inside/cache" TMPDIR="$inside/tmp")
  # The session bus, its socket in the run's own folder.
  bus=$(in_env dbus-daemon --session --fork --address="unix:path=$inside/runtime/bus" --print-address) ||
    { broken "the session bus started"; return 1; }
  env+=(DBUS_SESSION_BUS_ADDRESS="$bus")

  typed=zhangsan
  [[ $method == wayland ]] && env+=(XDG_SESSION_TYPE=wayland QT_QPA_PLATFORM=wayland)
  case $im in
    ibus)
      name_input_method ibus "$naming"
      in_env ibus-daemon --daemonize --replace --xim --panel disable >"$work/im.log" 2>&1 ||
        { cat "$work/im.log"; broken "ibus-daemon started"; return 1; }
      until_true 60 ibus_ready || { cat "$work/im.log"; broken "ibus answered and took the libpinyin engine"; return 1; }
      ibus_idle=$(ibus_context)
      start_in_env dbus-monitor --address "$(in_env ibus address)" \
        "type='signal',interface='org.freedesktop.IBus.InputContext',member='CommitText'" >"$work/commits.log" 2>&1
      ;;
    fcitx5)
      name_input_method fcitx5 "$naming"
      # One group: the keyboard and pinyin, pinyin the one switched to.
      mkdir -p "$work/config/fcitx5"
      printf '%s\n' '[Groups/0]' 'Name=Default' 'Default Layout=us' 'DefaultIM=pinyin' '' \
        '[Groups/0/Items/0]' 'Name=keyboard-us' 'Layout=' '' '[Groups/0/Items/1]' 'Name=pinyin' 'Layout=' '' \
        '[GroupOrder]' '0=Default' >"$work/config/fcitx5/profile"
      in_env fcitx5 -d >"$work/im.log" 2>&1 || { cat "$work/im.log"; broken "fcitx5 started"; return 1; }
      until_true 60 fcitx5_answers || { cat "$work/im.log"; broken "fcitx5 answered fcitx5-remote"; return 1; }
      start_in_env dbus-monitor --session \
        "type='signal',interface='org.fcitx.Fcitx.InputContext1',member='CommitString'" >"$work/commits.log" 2>&1
      ;;
    none) typed=lisi ;;
  esac

  # The AppImage as a user starts it, extracted, without the automatic run.
  start_in_env ZEQ_UPDATE_DISABLE=1 ZEQ_KEEP_DISPLAY=1 APPIMAGE_EXTRACT_AND_RUN=1 /bin/sh -c 'cd "$1" && exec timeout 300 "$2"' _ \
    "$inside/cwd" "$inside/$folder/$name" >"$work/app.log" 2>&1
  app_pid=$started_pid
  window=$(until_true 120 xdo search --onlyvisible --name '^Korvane Zelora$' | head -n1) ||
    { sed 's/^/  | /' "$work/app.log"; broken "the main window showed"; return 1; }
  at=$(look_login_steady "$window" 60) || { broken "the 用户 box and the 登录 button found on the screen"; return 1; }
  read -r -a at <<<"$at"
  box="${at[0]} ${at[1]}"
  button="${at[2]} ${at[3]}"
  case $im in
    ibus) into_the_box "$box" ibus_focused ||
      { broken "ibus focused an input context of the program's after the click into the 用户 box (still '$(ibus_context)': is its ibus plugin loaded?)"; return 1; } ;;
    fcitx5) into_the_box "$box" fcitx5_active ||
      { broken "fcitx5 switched the 用户 box to pinyin (no fcitx5 input context of the program's: is its fcitx5 plugin loaded?)"; return 1; } ;;
    *) # shellcheck disable=SC2086
      xdo mousemove $box click 1 ;;
  esac
  xdo type --delay 100 "$typed"
  if [[ $im != none ]]; then
    xdo key space
    until_true 30 committed >/dev/null || true
    text=$(committed || true)
    check "$method: pinyin committed Chinese characters for \"$typed\" + space (committed: '$text')" chinese "$text"
    # Handed over on the bus; a moment for the program to take it in before
    # the click moves the focus.
    sleep 1
  else
    text=$typed
  fi
  # shellcheck disable=SC2086
  xdo mousemove $button click 1
  until_true 30 users_made || true
  users=$(ls -A "$work/$folder/Zelora.Data/assets/users" 2>/dev/null | tr '\n' '|' || true)
  check "$method: 登录 logged in '${text:-what pinyin committed}' (the users' folders in Zelora.Data beside the AppImage: '$users')" \
    test "$users" = "$text|"
  if [[ $method == wayland ]]; then
    check "$method: said once that it starts through xcb on $DISPLAY ($(platform_lines) lines about it)" \
      said_once "QT_QPA_PLATFORM=wayland: .*X11 only.*xcb on display $DISPLAY\$"
  fi
  if ((failures > failed)); then
    echo "$check_label: program log ($method):"
    sed 's/^/  | /' "$work/app.log"
    [[ -f $work/im.log ]] && { echo "$check_label: input method log ($method):"; sed 's/^/  | /' "$work/im.log"; }
  fi
  return 0
}

for m in "${methods[@]}"; do
  case $m in
    wayland*) echo "== QT_QPA_PLATFORM=wayland: ${m/wayland-no-display/without an X display}" ;;
    *) echo "== typing a user name: ${m/none/no input method}" ;;
  esac
  run_case "$m" || true
  stop_run
  remove_root "$work"
  work=
done
unbind_all
check "nothing left bound in the root" test -z "$(mounted_under "$root")"
echo "$check_label: $((checks - failures)) of $checks checks passed"
test "$failures" -eq 0
