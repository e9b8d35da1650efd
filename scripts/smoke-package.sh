#!/usr/bin/env bash
# make smoke: the smoke run on the laid-out AppDir, then on the tarball
# unpacked in a folder whose name holds a space and a quote.
#   scripts/smoke-package.sh <build dir>
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(dirname "$0")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
out=$build/package

echo "== AppRun"
bash "$here/test-apprun.sh" "$out/new_zelora.AppDir/AppRun"
echo "== smoke run: $out/new_zelora.AppDir"
bash "$here/smoke.sh" "$build" "$out/new_zelora.AppDir" "$out/smoke.png"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dir="$unpacked/unpacked copy's place"
mkdir -p "$dir"
tar -C "$dir" -xzf "$out/new_zelora-$version-x86_64.tar.gz"
echo "== smoke run: the tarball unpacked in \"$dir\""
bash "$here/smoke.sh" "$build" "$dir/new_zelora.AppDir" "$out/smoke-unpacked.png"
