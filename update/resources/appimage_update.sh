#!/bin/sh
# Replaces the running AppImage after its process has exited, keeps the old
# one as a backup and starts the new one. Started detached by the
# application as
#   sh <this script> <old pid> <target> <staged copy> <sha256> <log>
# Nothing of the installed program changes before the staged copy has been
# checked once more.
set -eu

if [ "$#" -ne 5 ]; then
    exit 2
fi

old_pid=$1
target=$2
staged=$3
expected_sha256=$4
log=$5
staged_backup="$staged.previous"
backup="$target.previous"
script_file=$0

cleanup() {
    rm -f -- "$staged" "$staged_backup" "$script_file"
}
trap cleanup EXIT
# dash runs the EXIT trap on a signal only through an explicit exit.
trap 'exit 1' HUP INT TERM

exec >>"$log" 2>&1

attempts=0
while kill -0 "$old_pid" 2>/dev/null; do
    attempts=$((attempts + 1))
    if [ "$attempts" -ge 60 ]; then
        echo "Update cancelled: old process did not exit."
        exit 1
    fi
    sleep 1
done

if [ ! -f "$target" ] || [ ! -x "$staged" ]; then
    echo "Update cancelled: target or staged AppImage missing."
    exit 1
fi

# From standard input: sha256sum escapes unusual file names in its output.
actual_sha256=$(sha256sum <"$staged")
actual_sha256=${actual_sha256%% *}
if [ "$actual_sha256" != "$expected_sha256" ]; then
    echo "Update cancelled: staged AppImage checksum mismatch."
    exit 1
fi

cp -p -- "$target" "$staged_backup"
mv -f -- "$staged_backup" "$backup"
mv -f -- "$staged" "$target"
echo "AppImage replaced; previous version: $backup"

# The new copy starts in the folder the user started the old one from,
# which the updater runs in, with the PWD and OLDPWD the updater was started
# with: the application passes them in ZEQ_USER_PWD and ZEQ_USER_OLDPWD
# ("set:<value>" or "unset"), since this shell changes them (dash sets PWD
# as it starts where it is unset or names another folder, and cd sets
# both). The AppImage's own folder only when the start folder has gone in
# the meantime; PWD and OLDPWD are then cd's.
# A shell in a removed folder may print nothing and succeed.
here=$(pwd -P 2>/dev/null) || here=
if [ -n "$here" ] && cd -- "$here" 2>/dev/null; then
    case ${ZEQ_USER_PWD-} in
        set:*) PWD=${ZEQ_USER_PWD#set:} && export PWD ;;
        unset) unset PWD ;;
    esac
    case ${ZEQ_USER_OLDPWD-} in
        set:*) OLDPWD=${ZEQ_USER_OLDPWD#set:} && export OLDPWD ;;
        unset) unset OLDPWD ;;
    esac
else
    cd -- "$(dirname -- "$target")"
fi
unset ZEQ_USER_PWD ZEQ_USER_OLDPWD
"$target" </dev/null &
exit 0
