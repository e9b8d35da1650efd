# Sourced by the runs in clean Debian roots: the roots are made with
# mmdebstrap, kept under ~/.cache/new_zelora/roots/ and made anew when what
# they were made from changes; a run holds a lock while it uses one, binds
# the kernel's file systems into it and unbinds them on every way out, ends
# what it left running there, and deletes a root only once nothing is
# mounted below it.
# The caller defines fail (its message, then exit 1), sets check_label (the
# name its messages start with) and keeps in root the root in use, in work
# its run's folder there, and in app_pid, gloves_pid and xvfb_pid what it
# started.

# own_mount_namespace <flag variable> <arguments...>: the script again, in a
# mount namespace of its own, so that not even a killed run leaves a bind
# behind; returns only in there (the flag variable set).
own_mount_namespace() {
  local flag=$1
  shift
  [[ -n ${!flag:-} ]] && return 0
  export "$flag=1"
  exec unshare --mount --propagation private bash "$0" "$@"
}

# roots_folder: the folder the roots are kept in, made if need be; prints its
# path.
roots_folder() {
  local cache=${XDG_CACHE_HOME:-$HOME/.cache}/new_zelora/roots
  mkdir -p "$cache"
  (cd "$cache" && pwd -P)
}

# hold_lock <lock file>: waits for the lock and keeps it, on descriptor 9,
# until the script ends. What is started in a root goes through run_in_root
# or start_in_root, which leave the descriptor behind: a process that
# outlived a killed run must not keep the lock.
hold_lock() {
  exec 9>"$1"
  flock -n 9 || { echo "$check_label: waiting for $1: another run holds it" >&2; flock 9; }
}

# hold_shared_lock <lock file>: the same, shared with other holders, on
# descriptor 8.
hold_shared_lock() {
  exec 8>"$1"
  flock -n -s 8 || { echo "$check_label: waiting for $1: another run holds it alone" >&2; flock -s 8; }
}

# run_in_root <root> <command...>: the command in the root, without the locks.
run_in_root() { chroot "$@" 9>&- 8>&-; }

# start_in_root <root> <command...>: the same in the background, the
# command's own process started_pid. Not a function put in the background:
# the shell forked for that would keep the lock while it waits.
start_in_root() {
  chroot "$@" 9>&- 8>&- &
  started_pid=$!
}

# mounted_under <folder>: the mount points below the folder, deepest first.
mounted_under() {
  awk -v top="$1/" 'index($5, top) == 1 { print $5 }' /proc/self/mountinfo | sort -r
}

# bind_into <root>: the kernel's file systems the program and Xvfb need.
bound=()
bind_into() {
  local dir
  for dir in /dev /dev/pts /proc /sys; do
    mkdir -p "$1$dir"
    mount --bind "$dir" "$1$dir"
    bound+=("$1$dir")
  done
}

# unbind_all: what bind_into bound, the last first.
unbind_all() {
  local i
  for ((i = ${#bound[@]} - 1; i >= 0; i--)); do
    umount "${bound[i]}" 2>/dev/null || umount -l "${bound[i]}" 2>/dev/null ||
      echo "$check_label: could not unbind ${bound[i]}" >&2
  done
  bound=()
}

# pids_in_root <root>: the processes whose root directory is the root: all
# of them this run's (the lock is held), however they were parted from the
# process started.
# One find reads every link: a readlink for each process takes seconds on a
# machine running thousands, longer than the program it looks for lives.
pids_in_root() {
  find /proc -mindepth 2 -maxdepth 2 -name root -printf '%h\t%l\n' 2>/dev/null |
    awk -F '\t' -v root="$1" '$1 ~ /^\/proc\/[0-9]+$/ && $2 == root { print substr($1, 7) }'
  return 0
}

# end_in_root <root>: ends them, TERM first, then KILL.
end_in_root() {
  local pids
  pids=$(pids_in_root "$1")
  [[ -n $pids ]] || return 0
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  for _ in $(seq 50); do
    pids=$(pids_in_root "$1")
    [[ -n $pids ]] || return 0
    sleep 0.1
  done
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
  sleep 0.2
}

# start_root_display <root> <work dir>: an Xvfb inside the root on a free
# display number; DISPLAY names it (the tools outside reach the server
# through its abstract socket) and xvfb_pid is its process. False, its log
# shown, when it did not start.
start_root_display() {
  local root=$1 work=$2
  start_in_root "$root" Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log"
  xvfb_pid=$started_pid
  for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
  [[ -s $work/display ]] || { cat "$work/xvfb.log" >&2; return 1; }
  export DISPLAY=:$(head -n1 "$work/display")
}

# stop_run: ends what the run started, in the root and outside it, and takes
# down what it left mounted in its folder.
stop_run() {
  [[ -n ${root:-} ]] && end_in_root "$root"
  [[ -n ${app_pid:-} ]] && { kill -KILL "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; }
  [[ -n ${gloves_pid:-} ]] && { kill -TERM "$gloves_pid" 2>/dev/null || true; wait "$gloves_pid" 2>/dev/null || true; }
  [[ -n ${xvfb_pid:-} ]] && { kill -TERM "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; }
  app_pid= gloves_pid= xvfb_pid=
  [[ -n ${work:-} ]] && unmount_under "$work"
  return 0
}

# remove_root <folder>: deletes a root, or a folder in one, never while
# anything is mounted in it.
remove_root() {
  [[ -e $1 ]] || return 0
  unmount_under "$1"
  [[ -z $(mounted_under "$1") ]] || { mounted_under "$1" >&2; fail "still mounted in $1, not deleting it"; }
  rm -rf --one-file-system "$1"
}

cleanup() {
  stop_run
  unbind_all
  [[ -n ${work:-} ]] && remove_root "$work"
  return 0
}

# clean_up_on_exit: cleanup on every way out, a lost reader of the output
# (a closed pipe) included.
clean_up_on_exit() {
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  trap 'exit 141' PIPE
}

# debian_archive: the archive apt's own sources name for Debian itself.
debian_archive() {
  { sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null
    sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*\).*/\2/p' /etc/apt/sources.list 2>/dev/null
  } | tr ' ' '\n' | grep -v -- '-security' | grep -m1 '/debian/\?$' || true
}

# root_current <root> <key> <file>: whether the cached root was made from
# the key (<root>.packages holds it) and has the file.
root_current() {
  [[ -f $1.packages && $(<"$1.packages") == "$2" && -x $1$3 ]]
}

# make_root <root> <suite> <archive> <apt option> <package...>: the suite
# with only the packages (and what they need), made in <root>.new; false
# when that failed. The old key goes first, so that a root left half made
# is made anew the next time.
make_root() {
  local root=$1 suite=$2 uri=$3 option=$4
  shift 4
  remove_root "$root.new" &&
    rm -f "$root.packages" &&
    mmdebstrap --quiet --variant=apt --aptopt="$option" --include="$(IFS=,; echo "$*")" \
      "$suite" "$root.new" "deb $uri $suite main"
}

# keep_root <root> <key>: the root made in <root>.new takes the old one's
# place, with its key.
keep_root() {
  remove_root "$1"
  mv "$1.new" "$1"
  printf '%s\n' "$2" >"$1.packages"
}
