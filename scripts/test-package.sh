#!/usr/bin/env bash
# Cases of scripts/package.sh made to fail part way, against a stand-in
# build folder whose package folder already holds an AppDir, an AppImage and
# a tarball: each run fails, and leaves those as they were and nothing of its
# own, neither in the package folder nor in the temporary folder. Then an
# --appdir run (make run's) that succeeds on a stand-in program, on this
# machine's Qt, after the inputs changed since the package was made: it lays
# the AppDir out again, with the list of its libraries beside the package,
# and leaves the AppImage and the tarball as they were.
#   scripts/test-package.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

version=9.8.7
name=new_zelora-$version-x86_64

# A build folder with what package.sh checks before it lays anything out:
# the project version and a runtime stamped as an AppImage's (any program
# that needs only the C library passes for one).
make_build() {  # make_build <dir> <what the build holds>...
  local build=$1
  shift
  mkdir -p "$build/packaging/runtime" "$build/package/new_zelora.AppDir/usr/bin"
  echo "CMAKE_PROJECT_VERSION:STATIC=$version" > "$build/CMakeCache.txt"
  cp "$(type -P true)" "$build/packaging/runtime/appimage-runtime"
  printf 'AI\002' | dd of="$build/packaging/runtime/appimage-runtime" bs=1 seek=8 conv=notrunc status=none
  for part in "$@"; do
    case $part in
      iconmaker)
        mkdir -p "$build/tools/iconmaker"
        cat >"$build/tools/iconmaker/zelora_iconmaker" <<'EOF'
#!/bin/sh
echo png > "$1"
EOF
        chmod +x "$build/tools/iconmaker/zelora_iconmaker"
        ;;
      # A program that loads its body library, which exports the twelve
      # functions the layout counts, and the data the layout copies.
      program)
        mkdir -p "$build/main/assets/factory/calib_guide" "$build/armfuse" "$build/web"
        echo guide > "$build/main/assets/factory/calib_guide/step.png"
        echo model > "$build/web/model.json"
        for i in $(seq 12); do echo "int armfuse_$i(void) { return $i; }"; done > "$work/armfuse.c"
        echo 'int armfuse_1(void); int main(void) { return armfuse_1() - 1; }' > "$work/main.c"
        "${CC:-cc}" -shared -fPIC -o "$build/armfuse/libarmfuse.so" "$work/armfuse.c"
        "${CC:-cc}" -o "$build/main/new_zelora" "$work/main.c" -L"$build/armfuse" -larmfuse \
          -Wl,-rpath,"$build/armfuse"
        ;;
    esac
  done
  # The previous run's package.
  echo "previous image" > "$build/package/$name.AppImage"
  echo "previous tarball" > "$build/package/$name.tar.gz"
  echo "previous libraries" > "$build/package/bundled-libs.txt"
  echo "previous inputs" > "$build/package/appdir-inputs.txt"
  printf '#!/bin/sh\n' > "$build/package/new_zelora.AppDir/AppRun"
  chmod +x "$build/package/new_zelora.AppDir/AppRun"
  echo "previous program" > "$build/package/new_zelora.AppDir/usr/bin/new_zelora"
}

# Every file below the folder with its contents' digest, and every folder.
state_of() {
  (cd "$1" && find . -printf '%y %p\n' | LC_ALL=C sort && find . -type f -exec sha256sum {} + | LC_ALL=C sort -k2)
}

failures=0
fail_case() {
  echo "package: FAIL  $1: $2"
  [[ -z ${3:-} ]] || printf '  | %s\n' "${3//$'\n'/$'\n'  | }"
  failures=$((failures + 1))
}

# <case> <package.sh mode> <what the build holds>: where the run stops.
cases=(
  "no icon maker (full)|full|"
  "no icon maker (AppDir only)|appdir|"
  "no program (full)|full|iconmaker"
  "no program (AppDir only)|appdir|iconmaker"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r case mode parts <<<"$entry"
  build="$work/${case//[^a-zA-Z]/_}"
  tmp="$build.tmp"
  mkdir -p "$tmp"
  # shellcheck disable=SC2086  # the parts are words
  make_build "$build" $parts
  before=$(state_of "$build/package")
  args=("$build")
  [[ $mode == full ]] || args=(--appdir "$build")
  status=0
  output=$(TMPDIR=$tmp bash "$here/package.sh" "${args[@]}" 2>&1) || status=$?
  after=$(state_of "$build/package")
  was=$failures
  [[ $status -ne 0 ]] || fail_case "$case" "package.sh succeeded" "$output"
  [[ $after == "$before" ]] ||
    fail_case "$case" "the previous package changed" "$(diff <(echo "$before") <(echo "$after") || true)"
  [[ -z $(ls -A "$tmp") ]] || fail_case "$case" "left in the temporary folder: $(ls -A "$tmp")"
  [[ $failures -ne $was ]] || echo "package: ok    $case"
done

# make run after make package, the installed packages changed in between
# (the AppDir's inputs list the package database): the AppDir is laid out
# again, and the AppImage and the tarball are the package make package made.
case="AppDir only, after the inputs changed"
build=$work/relaid
tmp=$build.tmp
mkdir -p "$tmp"
make_build "$build" iconmaker program
kept=(package/"$name.AppImage" package/"$name.tar.gz")
before=$(cd "$build" && sha256sum "${kept[@]}")
status=0
output=$(TMPDIR=$tmp bash "$here/package.sh" --appdir "$build" 2>&1) || status=$?
was=$failures
if [[ $status -ne 0 ]]; then
  fail_case "$case" "package.sh failed" "$output"
else
  after=$(cd "$build" && sha256sum "${kept[@]}" 2>&1) || true
  [[ $after == "$before" ]] ||
    fail_case "$case" "the AppImage or the tarball changed" "$(diff <(echo "$before") <(echo "$after") || true)"
  if ! cmp -s "$here/../packaging/AppRun" "$build/package/new_zelora.AppDir/AppRun" ||
     [[ ! -x $build/package/new_zelora.AppDir/usr/bin/new_zelora ]]; then
    fail_case "$case" "the AppDir was not laid out again"
  fi
  [[ $(<"$build/package/appdir-inputs.txt") != "previous inputs" ]] ||
    fail_case "$case" "the AppDir's inputs were not noted"
  # The list of the libraries bundled, beside the package, is this run's:
  # it names each library in the AppDir's usr/lib, and nothing else (the
  # TLS library, which the layout puts there itself, either way).
  if [[ ! -f $build/package/bundled-libs.txt ]]; then
    fail_case "$case" "no bundled-libs.txt"
  else
    listed=$(grep -vx 'libssl\.so\.3' "$build/package/bundled-libs.txt" | LC_ALL=C sort || true)
    bundled=$(cd "$build/package/new_zelora.AppDir/usr/lib" &&
              find . -type f -name '*.so*' ! -path ./libssl.so.3 -printf '%P\n' | LC_ALL=C sort)
    [[ $listed == "$bundled" ]] ||
      fail_case "$case" "bundled-libs.txt does not list what was bundled" \
        "$(diff <(echo "$bundled") <(echo "$listed") || true)"
  fi
  left=$(find "$build/package" -mindepth 1 -maxdepth 1 -name '.package.*')
  [[ -z $left && -z $(ls -A "$tmp") ]] || fail_case "$case" "left behind: $left $(ls -A "$tmp")"
fi
[[ $failures -ne $was ]] || echo "package: ok    $case"
test "$failures" -eq 0
