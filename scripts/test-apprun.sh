#!/usr/bin/env bash
# Cases of the package's AppRun against a stand-in program that prints what
# it was started with: started through a symlink, from a folder whose name
# holds a space and a quote, with PATH and LD_LIBRARY_PATH unset or empty,
# and with APPDIR already set.
#   scripts/test-apprun.sh <AppRun>
set -euo pipefail
apprun=$(readlink -f "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dir="$work/it's a dir"
mkdir -p "$dir/usr/bin" "$dir/usr/lib"
cp "$apprun" "$dir/AppRun"
cat > "$dir/usr/bin/new_zelora" <<'STUB'
#!/bin/sh
printf 'APPDIR=%s\nPATH=%s\nLD_LIBRARY_PATH=%s\nQT_PLUGIN_PATH=%s\nARGS=%s|%s\n' \
  "$APPDIR" "$PATH" "$LD_LIBRARY_PATH" "$QT_PLUGIN_PATH" "$1" "$2"
STUB
chmod +x "$dir/usr/bin/new_zelora"
ln -s "$dir/AppRun" "$work/link to app"

failures=0
expect() {  # expect <case> <output> <line>...
  local name=$1 out=$2
  shift 2
  for line in "$@"; do
    if ! grep -qxF -- "$line" <<<"$out"; then
      echo "apprun: FAIL  $name: no line '$line' in:"
      sed 's/^/  | /' <<<"$out"
      failures=$((failures + 1))
      return
    fi
  done
  echo "apprun: ok    $name"
}

out=$(env -i "$dir/AppRun" "a b" "c'd")
# The shell supplies a default PATH of its own when none is set: the
# bundle's folder must come first.
expect "PATH and LD_LIBRARY_PATH unset" "$(sed "s|^PATH=$dir/usr/bin:.*|PATH=first|" <<<"$out")" \
  "APPDIR=$dir" "PATH=first" "LD_LIBRARY_PATH=$dir/usr/lib" "QT_PLUGIN_PATH=$dir/usr/plugins" "ARGS=a b|c'd"
out=$(env -i PATH= LD_LIBRARY_PATH= /bin/sh "$dir/AppRun" x y)
expect "PATH and LD_LIBRARY_PATH empty" "$out" "PATH=$dir/usr/bin" "LD_LIBRARY_PATH=$dir/usr/lib"
out=$(env -i PATH=/usr/bin:/bin LD_LIBRARY_PATH=/opt/lib "$work/link to app" x y)
expect "started through a symlink" "$out" "APPDIR=$dir" "PATH=$dir/usr/bin:/usr/bin:/bin" \
  "LD_LIBRARY_PATH=$dir/usr/lib:/opt/lib"
out=$(env -i PATH=/usr/bin:/bin APPDIR="$dir" "$work/link to app" x y)
expect "APPDIR already set" "$out" "APPDIR=$dir" "QT_PLUGIN_PATH=$dir/usr/plugins"
test "$failures" -eq 0
