#!/usr/bin/env bash
# Cases of the package's AppRun against a stand-in program that prints what
# it was started with: started through a symlink, from a folder whose name
# holds a space and a quote, with PATH and LD_LIBRARY_PATH unset or empty,
# with APPDIR already set, and its choice of each bundled library that the
# system may hold a newer copy of (usr/lib/fallback/<soname>) against this
# machine's own libraries.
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

# A fallback library goes on the path only when the system has no copy or an
# older one by its newest version node; without version nodes the system's
# copy wins. The system's newest GLIBCXX_ node, read independently.
system_cxx=$(readelf -V -W "$(ldconfig -p | awk '$1 == "libstdc++.so.6" && /x86-64/ { print $NF; exit }')" |
  grep -o 'Name: GLIBCXX_[0-9.]*' | sed 's/^Name: //' | sort -t. -k3,3n | tail -n1)
while read -r soname version expected why; do
  [[ $version == - ]] && version=
  case_dir="$work/fallback case"
  rm -rf "$case_dir"
  mkdir -p "$case_dir/usr/bin" "$case_dir/usr/lib/fallback/$soname"
  cp "$apprun" "$case_dir/AppRun"
  cp "$dir/usr/bin/new_zelora" "$case_dir/usr/bin/"
  printf '%s\n' "$version" >"$case_dir/usr/lib/fallback/$soname/version"
  : >"$case_dir/usr/lib/fallback/$soname/$soname"
  if [[ $expected == on ]]; then
    line="LD_LIBRARY_PATH=$case_dir/usr/lib:$case_dir/usr/lib/fallback/$soname:/opt/lib"
  else
    line="LD_LIBRARY_PATH=$case_dir/usr/lib:/opt/lib"
  fi
  expect "$soname $version: $why" "$(env -i LD_LIBRARY_PATH=/opt/lib "$case_dir/AppRun")" "$line"
done <<CASES
libstdc++.so.6 GLIBCXX_3.4.0 off the system's is newer
libstdc++.so.6 GLIBCXX_3.4.999 on the bundled one is newer
libstdc++.so.6 $system_cxx off the same version
libgcc_s.so.1 GCC_9.0.0 off compared as numbers, not as text
libgcc_s.so.1 GCC_100.0.0 on the bundled one is newer
libzstd.so.1 - off no version nodes, the system has a copy
libnowhere-zelora.so.7 GLIBCXX_3.4.1 on the system has no copy
libnowhere-zelora.so.7 - on the system has no copy
CASES

# All of them at once, as in the package: each decided on its own.
case_dir="$work/fallback case"
rm -rf "$case_dir"
mkdir -p "$case_dir/usr/bin"
cp "$apprun" "$case_dir/AppRun"
cp "$dir/usr/bin/new_zelora" "$case_dir/usr/bin/"
for lib in libstdc++.so.6=GLIBCXX_3.4.999 libgcc_s.so.1=GCC_9.0.0 libz.so.1=ZLIB_1.0 libzstd.so.1= \
           libnowhere-zelora.so.7=; do
  mkdir -p "$case_dir/usr/lib/fallback/${lib%%=*}"
  printf '%s\n' "${lib#*=}" >"$case_dir/usr/lib/fallback/${lib%%=*}/version"
done
out=$(env -i "$case_dir/AppRun" | sed -n 's/^LD_LIBRARY_PATH=//p' | tr ':' '\n' | LC_ALL=C sort | tr '\n' ' ')
expect "several fallback libraries at once" "$out" \
  "$(printf '%s\n' "$case_dir/usr/lib" "$case_dir/usr/lib/fallback/libstdc++.so.6" \
       "$case_dir/usr/lib/fallback/libnowhere-zelora.so.7" | LC_ALL=C sort | tr '\n' ' ')"
test "$failures" -eq 0
