#!/usr/bin/env bash
# Cases of the package's AppRun against a stand-in program that prints what
# it was started with: started through a symlink, from a folder whose name
# holds a space and a quote, with PATH and LD_LIBRARY_PATH unset or empty,
# with APPDIR already set, what it records of the caller's values of the
# variables it changes, and its choice of each bundled library that the
# system may hold a newer copy of (usr/lib/fallback/<soname>) against this
# machine's own libraries, and against hosts unlike it in a root of their own.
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
for name in PATH LD_LIBRARY_PATH QT_PLUGIN_PATH; do
  eval "printf 'record %s=%s\n' $name \"\${ZEQ_USER_$name-(none)}\""
done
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
# The caller's values, kept beside what AppRun puts in their place; an old
# record given in is replaced.
out=$(env -i PATH=/usr/bin:/bin LD_LIBRARY_PATH= QT_PLUGIN_PATH="/home/u/my plugins" "$dir/AppRun" x y)
expect "records the caller's values" "$out" "record PATH=set:/usr/bin:/bin" "record LD_LIBRARY_PATH=set:" \
  "record QT_PLUGIN_PATH=set:/home/u/my plugins"
out=$(env -i PATH=/usr/bin ZEQ_USER_LD_LIBRARY_PATH=set:/stale "$dir/AppRun" x y)
expect "records what the caller had not set" "$out" "record PATH=set:/usr/bin" "record LD_LIBRARY_PATH=unset" \
  "record QT_PLUGIN_PATH=unset"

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
# Hosts unlike this one, each a root of its own: the shell is dash and the
# only tools are those AppRun may count on (grep, tr, od, readlink,
# dirname), so there is no awk; every library lies in /usr/lib, only the
# loader in /lib64, as on a system whose layout is neither multiarch nor
# lib64. One host has no ldconfig at all, the other one whose cache names
# copies of 32-bit and x86-64 libraries, one in a folder whose name holds a
# space. Its system libraries: this machine's C++ runtime, made-up ones with
# version nodes of their own, a 32-bit one and one without version nodes.
root="$work/host root"
mkdir -p "$root/usr/bin" "$root/usr/lib" "$root/lib64" "$root/opt/vendor libs" "$root/usr/lib32"
ln -s usr/bin "$root/bin"
ln -s usr/lib "$root/lib"
ln -s usr/bin "$root/sbin"
for tool in dash grep tr od readlink dirname; do
  cp -L "$(type -P "$tool")" "$root/usr/bin/"
  ldd "$(type -P "$tool")" | while read -r lib arrow path rest; do
    if [[ $arrow == "=>" && -f $path ]]; then
      cp -L "$path" "$root/usr/lib/$lib"
    elif [[ $lib == /lib64/* ]]; then
      cp -L "$lib" "$root/lib64/"
    fi
  done
done
mv "$root/usr/bin/dash" "$root/usr/bin/sh"
cp -L "$(ldconfig -p | awk '$1 == "libstdc++.so.6" && /x86-64/ { print $NF; exit }')" "$root/usr/lib/libstdc++.so.6"
fake_lib() {  # fake_lib <file> <32 | 64> <version node>...: an ELF header for x86 or x86-64, then the names
  local file=$1 class machine
  case $2 in
    32) class='\001' machine='\003' ;;
    64) class='\002' machine='\076' ;;
  esac
  shift 2
  printf '\177ELF%b\001\001\000\000\000\000\000\000\000\000\000\003\000%b\000' "$class" "$machine" >"$file"
  printf '\0%s' "$@" '' >>"$file"
}
fake_lib "$root/usr/lib/libdemo-zelora.so.1" 64 DEMO_1.2 DEMO_1.10 GLIBC_2.99
fake_lib "$root/usr/lib/libplain-zelora.so.1" 64
fake_lib "$root/usr/lib/lib32-zelora.so.1" 32 OLD_9.9
fake_lib "$root/usr/lib32/libcached-zelora.so.1" 32 CACHED_9.0
fake_lib "$root/opt/vendor libs/libcached-zelora.so.1" 64 CACHED_2.0
cat >"$root/usr/bin/ldconfig.cache" <<'LDCONFIG'
#!/bin/sh
[ "$1" = -p ] || exit 1
printf '%s\n' '3 libs found in cache `/etc/ld.so.cache'"'"
printf '\t%s\n' 'libcached-zelora.so.1 (libc6) => /usr/lib32/libcached-zelora.so.1' \
  'libcached-zelora.so.1 (libc6,x86-64, OS ABI: Linux 3.2.0) => /opt/vendor libs/libcached-zelora.so.1' \
  'libgone-zelora.so.1 (libc6,x86-64) => /usr/lib/libgone-zelora.so.1'
LDCONFIG
chmod +x "$root/usr/bin/ldconfig.cache"
mkdir -p "$root/dev"
: >"$root/dev/null"
# run_in_root <command>...: with an empty environment but LD_LIBRARY_PATH, in
# a mount namespace of its own that gives the root this machine's /dev/null
# for as long as the command runs.
run_in_root() {
  local own_user=()
  ((EUID == 0)) || own_user=(-r)
  unshare "${own_user[@]}" --mount "$(type -P sh)" -c 'mount --bind /dev/null "$1/dev/null" && shift && exec "$@"' sh \
    "$root" "$(type -P env)" -i LD_LIBRARY_PATH=/opt/lib "$(type -P chroot)" "$root" "$@"
}
app="$root/opt/it's an app"
while read -r host soname version expected why; do
  [[ $version == - ]] && version=
  rm -rf "$app" "$root/usr/bin/ldconfig"
  [[ $host == cache ]] && cp "$root/usr/bin/ldconfig.cache" "$root/usr/bin/ldconfig"
  mkdir -p "$app/usr/bin" "$app/usr/lib/fallback/$soname"
  cp "$apprun" "$app/AppRun"
  cp "$dir/usr/bin/new_zelora" "$app/usr/bin/"
  printf '%s\n' "$version" >"$app/usr/lib/fallback/$soname/version"
  inside=${app#"$root"}
  if [[ $expected == on ]]; then
    line="LD_LIBRARY_PATH=$inside/usr/lib:$inside/usr/lib/fallback/$soname:/opt/lib"
  else
    line="LD_LIBRARY_PATH=$inside/usr/lib:/opt/lib"
  fi
  out=$(run_in_root "$inside/AppRun" 2>"$work/stderr") || true
  if [[ -s $work/stderr ]]; then
    out+=$'\n'"stderr: $(cat "$work/stderr")"
    line="nothing on stderr"
  fi
  expect "host with $host ldconfig: $soname $version: $why" "$out" "APPDIR=$inside" "$line"
done <<CASES
no libstdc++.so.6 GLIBCXX_3.4.0 off the system's in /usr/lib is newer
no libstdc++.so.6 GLIBCXX_3.4.999 on the bundled one is newer
no libstdc++.so.6 $system_cxx off the same version
no libdemo-zelora.so.1 DEMO_1.9 off compared as numbers, not as text
no libdemo-zelora.so.1 DEMO_1.11 on the bundled one is newer
no libdemo-zelora.so.1 DEMO_1.10.1 on the bundled one is newer by a field more
no libdemo-zelora.so.1 OTHER_1.0 on the system's defines no node of that family
no libplain-zelora.so.1 - off no version nodes, the system has a copy
no lib32-zelora.so.1 OLD_1.0 on the system's only copy is 32-bit
no libnowhere-zelora.so.7 GLIBCXX_3.4.1 on the system has no copy
no libnowhere-zelora.so.7 - on the system has no copy
cache libcached-zelora.so.1 CACHED_1.5 off the cached x86-64 copy is newer
cache libcached-zelora.so.1 CACHED_2.1 on the bundled one is newer
cache libgone-zelora.so.1 - on the cached copy is gone
cache libstdc++.so.6 GLIBCXX_3.4.0 off not cached, the system's in /usr/lib is newer
cache libnowhere-zelora.so.7 - on the system has no copy
CASES
test "$failures" -eq 0
