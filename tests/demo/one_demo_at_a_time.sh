#!/usr/bin/env bash
# scripts/run-demo.sh as a person runs it, twice at once:
#
#   one_demo_at_a_time.sh SOURCE_DIR SERVICE_BINARY TOOL_BINARY
#
# The script runs from a copy of the checkout's layout whose build is the
# given binaries (linked where the release build puts them), with the
# bootstrap and cmake made no-ops: what is tested is the script itself. The
# first demo's banner must lead with a login link that works and say how to
# stop it; a second demo, on the same port or another, must say that one
# runs, leave the token file as it was and the first demo serving; Ctrl-C
# must stop the first, after which a new one starts.
set -uo pipefail
source_dir=$1 service_binary=$(realpath "$2") tool_binary=$(realpath "$3")

fail() {
  echo "FAILED: $*"
  for out in "$scratch"/demo*.out; do echo "---- $out"; cat "$out"; done
  exit 1
}

# Not under /tmp: the demo keeps its token out of it, and so does its user.
scratch=$(mktemp -d "${TMPDIR:-/var/tmp}/nv-demo.XXXXXX")
checkout=$scratch/checkout
demo_pid=
cleanup() {
  [[ -n $demo_pid ]] && kill "$demo_pid" 2>/dev/null && wait "$demo_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

mkdir -p "$checkout/scripts" "$checkout/skill" "$checkout/build/release/src" \
         "$checkout/build/release/tool" "$scratch/bin" "$scratch/run"
cp "$source_dir/scripts/run-demo.sh" "$checkout/scripts/"
cp "$source_dir/skill/SKILL.md" "$checkout/skill/"
printf '#!/bin/sh\nexit 0\n' >"$checkout/scripts/bootstrap.sh"
printf '#!/bin/sh\nexit 0\n' >"$scratch/bin/cmake"
chmod +x "$checkout/scripts/bootstrap.sh" "$scratch/bin/cmake"
ln -s "$service_binary" "$checkout/build/release/src/nubora-vellix"
ln -s "$tool_binary" "$checkout/build/release/tool/vellix-lite"
export PATH="$scratch/bin:$PATH" XDG_RUNTIME_DIR="$scratch/run" HOME="$scratch"
token_file=$scratch/run/nubora-vellix-demo/token

# A port below the range the kernel hands out by itself, from which every
# other test's service and every client connection takes its port, so that
# no test running beside this one can hold it (where that range leaves too
# little below it, any port above 10000); and one where nothing of the
# machine listens.
read -r ephemeral_low _ </proc/sys/net/ipv4/ip_local_port_range
(( ephemeral_low > 11000 )) || ephemeral_low=65536
free_port() {
  local port
  while :; do
    port=$((10000 + RANDOM % (ephemeral_low - 10000)))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
  done
  echo "$port"
}

# Starts a demo in the background on port $1, its output in demo$2.out.
start_demo() {
  PORT=$1 "$checkout/scripts/run-demo.sh" >"$scratch/demo$2.out" 2>&1 &
  demo_pid=$!
}

# Waits (20 s at most) until the demo's service on port $1 answers /health.
wait_serving() {
  for _ in $(seq 200); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1/health") == 200 ]] && return 0
    kill -0 "$demo_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Starts demo $1 on a free port (in $port) and waits until it serves; a port
# taken between the choice and the bind costs another try.
start_serving_demo() {
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    start_demo "$port" "$1"
    wait_serving "$port" && return 0
    wait "$demo_pid" 2>/dev/null
    demo_pid=
    grep -q "address already in use" "$scratch/demo$1.out" || return 1
  done
  return 1
}

start_serving_demo 1 || fail "the first demo did not start"
base="http://127.0.0.1:$port"

# The banner: the login link first, how to stop it, mcp-remote's 401s.
first_line=$(grep -m1 . "$scratch/demo1.out")
[[ $first_line == "Open in a browser"* ]] || fail "the banner does not start with the login link: $first_line"
link=$(grep -m1 -o "$base/?token=[A-Za-z0-9_-]*" "$scratch/demo1.out") || fail "no login link"
grep -q "Stop the demo with Ctrl-C" "$scratch/demo1.out" || fail "the banner does not say how to stop"
grep -q "OAuth" "$scratch/demo1.out" || fail "the banner does not explain mcp-remote's 401s"
token=$(<"$token_file")
[[ $link == "$base/?token=$token" ]] || fail "the link does not hold the token of $token_file"

# The link sets the cookie, which lists the home; without it, 401.
jar=$scratch/cookies
[[ $(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' -c "$jar" "$link") == "302 $base/" ]] ||
  fail "the login link did not redirect to the page"
[[ $(curl -s -o /dev/null -w '%{http_code}' -b "$jar" "$base/api/files?dir=.") == 200 ]] ||
  fail "the cookie did not list the home"
[[ $(curl -s -o /dev/null -w '%{http_code}' "$base/api/files?dir=.") == 401 ]] ||
  fail "the home was listed without the cookie"

# A second demo, on the same port and on another, while the first runs.
first_pid=$demo_pid
before=$(stat -c '%Y %s' "$token_file")
for second_port in "$port" "$(free_port)"; do
  PORT=$second_port "$checkout/scripts/run-demo.sh" >"$scratch/demo2.out" 2>&1
  status=$?
  [[ $status -eq 1 ]] || fail "a second demo on port $second_port exited $status"
  grep -q "a demo is already running" "$scratch/demo2.out" || fail "the second demo did not say why"
  [[ $(<"$token_file") == "$token" && $(stat -c '%Y %s' "$token_file") == "$before" ]] ||
    fail "the second demo changed the token file"
done
[[ $(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$base/api/files?dir=.") == 200 ]] ||
  fail "the first demo no longer serves its token"

# Ctrl-C stops it; then the next demo runs.
kill -INT "$first_pid"
wait "$first_pid"
status=$?
demo_pid=
[[ $status -eq 0 ]] || fail "the first demo exited $status on Ctrl-C"
start_serving_demo 3 || fail "a demo after the first did not start"
[[ $(<"$token_file") != "$token" ]] || fail "the next demo kept the old token"
echo "passed: one demo at a time"
