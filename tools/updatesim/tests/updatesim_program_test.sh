#!/usr/bin/env bash
# zelora_updatesim as a person runs it: the base URL on its first line, a
# file whole and from a byte range, a cut answer with --drop-after, and its
# refusals of a missing folder and a bad value.
#   updatesim_program_test.sh <zelora_updatesim>
set -uo pipefail
program=$1
work=$(mktemp -d)
server=
trap '[[ -n $server ]] && kill "$server" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
failures=0
expect() {  # expect <what> <command...>
  if "${@:2}"; then echo "ok    $1"; else echo "FAIL  $1"; failures=$((failures + 1)); fi
}

printf '0123456789' >"$work/file.AppImage"
printf '{"version":"9"}' >"$work/latest.json"

# start <options...>: the server in the background; url is its first line.
start() {
  exec {out}< <(exec "$program" --root "$work" "$@" 2>"$work/requests")
  server=$!
  url=
  read -r -t 20 url <&"$out"
}
stop() { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; server=; }

# get <path> [range]: the whole answer, head and body, over bash's /dev/tcp.
get() {
  local hostport=${url#http://} request
  request="GET $1 HTTP/1.1\r\nHost: $hostport\r\n${2:+Range: $2\r\n}Connection: close\r\n\r\n"
  exec {tcp}<>"/dev/tcp/${hostport%:*}/${hostport#*:}" || return 1
  printf "$request" >&"$tcp"
  tr -d '\r' <&"$tcp"
  exec {tcp}>&-
}

start
expect "first line is the base URL ($url)" grep -Eqx 'http://127\.0\.0\.1:[0-9]+' <<<"$url"
whole=$(get /file.AppImage)
expect "a file is served whole with its length" \
  bash -c '[[ $1 == "HTTP/1.1 200 OK"* && $1 == *"Content-Length: 10"* && $1 == *$'"'\n\n'"'0123456789 ]]' _ "$whole"
part=$(get /file.AppImage bytes=4-)
expect "a byte range is served from its start" \
  bash -c '[[ $1 == "HTTP/1.1 206"* && $1 == *"Content-Range: bytes 4-9/10"* && $1 == *$'"'\n\n'"'456789 ]]' _ "$part"
missing=$(get /nothing.AppImage)
expect "a missing file is 404" bash -c '[[ $1 == "HTTP/1.1 404"* ]]' _ "$missing"
expect "each request is printed" grep -q 'GET /file.AppImage Range: bytes=4-' "$work/requests"
stop

start --drop-after 3
cut=$(get /file.AppImage)
manifest=$(get /latest.json)
expect "--drop-after cuts the body after its bytes, the length still announced" \
  bash -c '[[ $1 == *"Content-Length: 10"* && $1 == *$'"'\n\n'"'012 ]]' _ "$cut"
expect "--drop-after leaves the manifest whole" bash -c '[[ $1 == *"{\"version\":\"9\"}" ]]' _ "$manifest"
stop

"$program" --root "$work/none" >/dev/null 2>&1
expect "a missing folder is refused with status 2" test $? -eq 2
"$program" --root "$work" --port 70000 >/dev/null 2>&1
expect "a port out of range is refused with status 2" test $? -eq 2
expect "--help prints the usage" bash -c '"$1" --help | grep -q "^usage: zelora_updatesim"' _ "$program"
exit $((failures > 0))
