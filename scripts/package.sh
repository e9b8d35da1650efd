#!/usr/bin/env bash
# Lays out the new_zelora AppDir from an optimised build and writes the
# AppImage (the AppImage runtime followed by the AppDir's squashfs image) and
# a tarball beside it:
#   scripts/package.sh <build dir>            (make package)
#   scripts/package.sh --appdir <build dir>   (make run: the AppDir alone)
# Result under <build dir>/package/. Everything is made in a work folder
# beside it and checked there; only once all of it is whole does it replace
# what the folder held, in one step that no signal interrupts. A run that
# fails or is interrupted leaves the previous AppDir, AppImage and tarball as
# they were, and nothing of its own.
# With --appdir an AppDir laid out from the same inputs is kept as it is: a
# second run starts at once instead of bundling, stripping and packing again.
# It leaves the AppImage and the tarball as they are: each is a whole
# package of its own, from the inputs of the run that made it (a user may
# have copied it away), and only a full run replaces them.
set -euo pipefail

appdir_only=false
if [[ ${1:-} == --appdir ]]; then
  appdir_only=true
  shift
fi
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || { echo "package: no project version in $build/CMakeCache.txt" >&2; exit 1; }
out=$build/package
kept_appdir=$out/new_zelora.AppDir
name=new_zelora-$version-x86_64
qt_plugins=$(qtpaths6 --query QT_INSTALL_PLUGINS)
qt_translations=$(qtpaths6 --query QT_INSTALL_TRANSLATIONS)

guide=$build/main/assets/factory/calib_guide
runtime=$build/packaging/runtime/appimage-runtime

fail() { echo "package: $*" >&2; exit 1; }

# The runtime the AppImage starts with: a 64-bit ELF stamped "AI", type 2, at
# byte 8 (what the self-update's verification looks for), needing nothing of
# a user's system beyond the C library. The loader refuses to trace a file
# whose ABI version byte (byte 8) is not 0, so ldd reads a copy without the
# stamp: the same program, the same libraries.
check_runtime() {
  local header copy deps other
  [[ -f $runtime ]] || fail "no AppImage runtime at $runtime (target appimage_runtime)"
  header=$(od -A n -t x1 -N 11 "$runtime" | tr -d ' \n')
  [[ $header == 7f454c4602* ]] || fail "$runtime is not a 64-bit ELF file"
  [[ ${header:16:6} == 414902 ]] || fail "$runtime does not carry 41 49 02 at byte 8 (has ${header:16:6})"
  # Linked statically, it needs nothing at all.
  [[ $(readelf -d "$runtime" 2>&1) == *'no dynamic section'* ]] && return 0
  copy=$(mktemp)
  cp "$runtime" "$copy"
  printf '\0\0\0' | dd of="$copy" bs=1 seek=8 conv=notrunc status=none
  deps=$(ldd "$copy" 2>&1 || true)
  rm -f "$copy"
  grep -q 'libc\.so\.6' <<<"$deps" || { echo "$deps" >&2; fail "ldd cannot read $runtime"; }
  other=$(grep -Ev '^\s*(linux-vdso\.so\.1|(/[^ ]*/)?ld-linux-x86-64\.so\.2|lib(c|m|dl|pthread|rt|resolv)\.so\.[0-9]+)( |$)' <<<"$deps" || true)
  [[ -z $other ]] || { echo "$other" >&2; fail "$runtime needs more than the C library"; }
}

# What goes into the AppDir, by name, size and time: the build's outputs, the
# packaging files, this script, and the installed packages (the Qt plugins,
# its translations and the libraries bundled from the system). A missing
# input only changes the list; the layout below names it.
inputs() {
  find -L "$src/packaging" "$src/scripts/package.sh" "$src/scripts/bundle_libs.py" \
    "$build/main/new_zelora" "$build/armfuse/libarmfuse.so" "$build/tools/iconmaker/zelora_iconmaker" \
    "$build/web" "$guide" /var/lib/dpkg/status -type f -printf '%p %s %T@\n' 2>/dev/null | LC_ALL=C sort || true
}
kept_inputs=$out/appdir-inputs.txt
current_inputs=$(inputs)
if $appdir_only && [[ -x $kept_appdir/AppRun && -f $kept_inputs ]] &&
   [[ $(<"$kept_inputs") == "$current_inputs" ]]; then
  echo "package: $kept_appdir (unchanged)"
  exit 0
fi

$appdir_only || check_runtime

# On the package folder's file system, so that what is made here is moved
# into place by renames.
mkdir -p "$out"
work=$(mktemp -d "$out/.package.XXXXXX")
trap 'rm -rf "$work"' EXIT
appdir=$work/new_zelora.AppDir
mkdir -p "$appdir/usr/bin" "$appdir/usr/lib" "$appdir/usr/plugins" "$work/xdg-runtime"
chmod 700 "$work/xdg-runtime"

# The entry point, the desktop entry and its icon.
install -m 755 "$src/packaging/AppRun" "$appdir/AppRun"
install -m 644 "$src/packaging/new_zelora.desktop" "$appdir/new_zelora.desktop"
XDG_RUNTIME_DIR=$work/xdg-runtime QT_QPA_PLATFORM=offscreen \
  "$build/tools/iconmaker/zelora_iconmaker" "$appdir/new_zelora.png" >/dev/null
ln -s new_zelora.png "$appdir/.DirIcon"

# The program, its body library and the Qt plugins it loads.
install -m 755 "$build/main/new_zelora" "$appdir/usr/bin/new_zelora"
install -m 644 "$src/packaging/qt.conf" "$appdir/usr/bin/qt.conf"
plugins=(platforms/libqxcb.so platforms/libqoffscreen.so
         xcbglintegrations/libqxcb-glx-integration.so xcbglintegrations/libqxcb-egl-integration.so
         imageformats/libqgif.so imageformats/libqico.so imageformats/libqjpeg.so imageformats/libqsvg.so
         iconengines/libqsvgicon.so tls/libqopensslbackend.so tls/libqcertonlybackend.so
         # The input methods a Chinese desktop types through (QT_IM_MODULE
         # ibus or fcitx) and dead keys and compose sequences (compose): a
         # bundled Qt looks for them only here, never in the system's Qt.
         platforminputcontexts/libibusplatforminputcontextplugin.so
         platforminputcontexts/libfcitx5platforminputcontextplugin.so
         platforminputcontexts/libcomposeplatforminputcontextplugin.so)
for p in "${plugins[@]}"; do
  [[ -f $qt_plugins/$p ]] || fail "Qt plugin missing: $qt_plugins/$p"
  mkdir -p "$appdir/usr/plugins/$(dirname "$p")"
  install -m 755 "$qt_plugins/$p" "$appdir/usr/plugins/$p"
done

# Qt's own texts (file dialogs, standard buttons) in the interface's
# language; the program looks for them in ../translations beside itself.
qm=qtbase_zh_CN.qm
[[ -f $qt_translations/$qm ]] || fail "Qt translation missing: $qt_translations/$qm (qt6-translations-l10n)"
mkdir -p "$appdir/usr/translations"
install -m 644 "$qt_translations/$qm" "$appdir/usr/translations/$qm"

# A Chinese font for systems without one, with its licence; the program adds
# it from ../share/fonts beside itself.
cjk_font=/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf
[[ -f $cjk_font ]] || fail "Chinese font missing: $cjk_font (fonts-droid-fallback)"
mkdir -p "$appdir/usr/share/fonts"
install -m 644 "$cjk_font" "$appdir/usr/share/fonts/"
install -m 644 /usr/share/doc/fonts-droid-fallback/copyright "$appdir/usr/share/fonts/DroidSansFallbackFull.copyright"
install -m 644 /usr/share/common-licenses/Apache-2.0 "$appdir/usr/share/fonts/LICENSE-Apache-2.0"

# Every shared object they need that a desktop does not have itself; Qt's
# TLS back end opens OpenSSL at run time, so it is named here.
libssl=$(ldconfig -p | sed -n 's/^\s*libssl\.so\.3 (libc6,x86-64) => //p' | head -n1)
[[ -f $libssl ]] || fail "libssl.so.3 not found"
install -m 755 "$(readlink -f "$libssl")" "$appdir/usr/lib/libssl.so.3"
roots=("$build/main/new_zelora" "$build/armfuse/libarmfuse.so" "$appdir/usr/lib/libssl.so.3")
for p in "${plugins[@]}"; do roots+=("$qt_plugins/$p"); done
python3 "$src/scripts/bundle_libs.py" "$appdir/usr/lib" "${roots[@]}" > "$work/bundled-libs.txt"
[[ -f $appdir/usr/lib/libarmfuse.so ]] || fail "the program does not load libarmfuse.so"

# The program's data where its look-ups find them, beside the program.
mkdir -p "$appdir/usr/bin/mlp"
install -m 644 "$src/packaging/mlp-README.txt" "$appdir/usr/bin/mlp/README.txt"
[[ -d $build/web ]] || fail "no models under $build/web"
cp -r "$build/web" "$appdir/usr/bin/web"
[[ -d $guide ]] || fail "no calibration guide pictures under $guide"
mkdir -p "$appdir/usr/bin/assets/factory"
cp -r "$guide" "$appdir/usr/bin/assets/factory/calib_guide"

# Stripped first: patchelf's rewrite of the dynamic section is what is kept.
strip --strip-unneeded "$appdir/usr/bin/new_zelora" "$appdir"/usr/lib/*.so* "$appdir"/usr/plugins/*/*.so
# $ORIGIN is the loader's, not the shell's.
# shellcheck disable=SC2016
{
  patchelf --set-rpath '$ORIGIN/../lib' "$appdir/usr/bin/new_zelora"
  for f in "$appdir"/usr/lib/*.so*; do patchelf --set-rpath '$ORIGIN' "$f"; done
  for f in "$appdir"/usr/plugins/*/*.so; do patchelf --set-rpath '$ORIGIN/../../lib' "$f"; done
}

# Checks on the laid-out folder, before any image is written.
elves=("$appdir/usr/bin/new_zelora" "$appdir"/usr/lib/*.so* "$appdir"/usr/plugins/*/*.so)
for f in "${elves[@]}"; do
  deps=$(LD_LIBRARY_PATH="$appdir/usr/lib" ldd "$f")
  if grep -q 'not found' <<<"$deps"; then
    grep 'not found' <<<"$deps" >&2
    fail "$f needs a library that is neither bundled nor on this system"
  fi
  rpath=$(readelf -d -W "$f" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p')
  case ":$rpath:" in *:/*) fail "$f has an absolute library path: $rpath" ;; esac
done
if grep -rlF "$build" "$appdir" >&2; then fail "files above hold the build folder's path"; fi
grep -q '(NEEDED).*\[libarmfuse.so\]' <<<"$(readelf -d -W "$appdir/usr/bin/new_zelora")" ||
  fail "new_zelora does not list libarmfuse.so as needed"

exported=$(nm -DC --defined-only "$appdir/usr/lib/libarmfuse.so" | awk '$2 == "T"' | cut -d' ' -f3- | sort -u | wc -l)
[[ $exported -eq 12 ]] || fail "libarmfuse.so exports $exported functions, not its twelve"
printf '%s\n' "$current_inputs" > "$work/appdir-inputs.txt"

# Replaces what the package folder holds with what the work folder made: its
# files, then the AppDir, whose inputs file goes first and comes back last so
# that it never names an AppDir it was not laid out from. The files a run of
# this mode makes are replaced, or removed when it did not make them (the
# squashfs image is what an earlier layout of this script left, and no run
# makes it now); the AppImage and the tarball, which --appdir does not make,
# are left to a full run. Each step is a rename or removal within one file
# system; with the stop signals held off, a run that starts them gets
# through all of them.
publish() {
  trap '' INT TERM HUP
  local f made=(bundled-libs.txt "$name.squashfs")
  $appdir_only || made+=("$name.AppImage" "$name.tar.gz")
  for f in "${made[@]}"; do
    if [[ -e $work/$f ]]; then mv -f -T "$work/$f" "$out/$f"; else rm -f "$out/$f"; fi
  done
  rm -f "$kept_inputs"
  if [[ -e $kept_appdir ]]; then mv -T "$kept_appdir" "$work/previous.AppDir"; fi
  mv -T "$appdir" "$kept_appdir"
  mv -f -T "$work/appdir-inputs.txt" "$kept_inputs"
  trap - INT TERM HUP
}

if $appdir_only; then
  publish
  echo "package: $kept_appdir"
  exit 0
fi

part_image=$work/image.squashfs
part_appimage=$work/$name.AppImage
part_tarball=$work/$name.tar.gz

# zstd: the image the runtime reads at every start, and the decompressor
# that unpacks it fastest.
mksquashfs "$appdir" "$part_image" -comp zstd -noappend -all-root -quiet >/dev/null
cat "$runtime" "$part_image" > "$part_appimage"
# The image's digest, into the runtime's own section: checked before the image is read.
"$build/packaging/runtime/appimage-digest" "$part_appimage" || fail "cannot write the image's digest"
rm -f "$part_image"
chmod 755 "$part_appimage"

# The AppImage read back as a user's tools see it: the offset it reports is
# where the runtime ends, and an independent reader lists the program there.
offset=$("$part_appimage" --appimage-offset) || fail "the AppImage does not report its image offset"
[[ $offset == "$(stat -c %s "$runtime")" ]] ||
  fail "the AppImage reports offset $offset, but its runtime is $(stat -c %s "$runtime") bytes"
listing=$(unsquashfs -o "$offset" -l "$part_appimage")
grep -q 'squashfs-root/usr/bin/new_zelora$' <<<"$listing" ||
  fail "the AppImage's image does not list the program"

tar -C "$work" -czf "$part_tarball" new_zelora.AppDir
publish
echo "package: $kept_appdir"
echo "package: $out/$name.AppImage"
echo "package: $out/$name.tar.gz"
