#!/usr/bin/env bash
# Runs one end-to-end test against the real service:
#
#   with_service.sh SERVICE_BINARY TOOL_BINARY SKILL_FILE COMMAND [ARGS...]
#
# starts SERVICE_BINARY on a free port of 127.0.0.1 with a fresh home root and
# TOOL_BINARY as its document tool, runs COMMAND with
#   E2E_BASE_URL     http://127.0.0.1:PORT
#   E2E_HOME         the home root (removed afterwards)
#   E2E_SERVICE_LOG  the file that receives the service's standard error
#   E2E_TOKEN        when E2E_WITH_TOKEN is set: the bearer token the service
#                    asks for, a fresh random one in a file outside the home
# in its environment, then stops the service. The exit status is COMMAND's,
# so 77 (skipped) passes through; a service that did not come up, or that
# ended while the test ran, fails the test even when COMMAND passed.
set -uo pipefail

if [[ $# -lt 4 ]]; then
  echo "usage: $0 SERVICE_BINARY TOOL_BINARY SKILL_FILE COMMAND [ARGS...]" >&2
  exit 2
fi
# The service starts the tool from the home root, so relative names would not
# hold there.
service_binary=$(realpath "$1") tool_binary=$(realpath "$2") skill_file=$(realpath "$3")
shift 3

if ! command -v curl >/dev/null; then
  echo "SKIPPED: curl is not installed (scripts/bootstrap.sh installs it)"
  exit 77
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/nv-e2e.XXXXXX")
# The home as the service names it: absolute, with no link or "//" in it.
export E2E_HOME=$(cd "$scratch" && pwd -P)/home E2E_SERVICE_LOG=$scratch/service.log
mkdir "$E2E_HOME"
service_pid=
token_settings=()
unset E2E_TOKEN
if [[ -n ${E2E_WITH_TOKEN:-} ]]; then
  E2E_TOKEN=$(head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=\n')
  (umask 077 && printf '%s\n' "$E2E_TOKEN" >"$scratch/token")
  token_settings=(VELLIX_TOKEN_FILE="$scratch/token")
fi

stop_service() {
  if [[ -n $service_pid ]] && kill -0 "$service_pid" 2>/dev/null; then
    kill "$service_pid"
    wait "$service_pid" 2>/dev/null
  fi
  service_pid=
}
trap 'stop_service; rm -rf "$scratch"' EXIT

show_log() {
  echo "---- service log ($E2E_SERVICE_LOG) ----"
  cat "$E2E_SERVICE_LOG"
  echo "---- end of service log ----"
}

# The service binds the port it is given and exits when it cannot, so a port
# taken between choosing and binding costs one more try, not a flaky test.
start_service() {
  local port=$1
  : >"$E2E_SERVICE_LOG"
  env VELLIX_HOME_ROOT="$E2E_HOME" VELLIX_BIN="$tool_binary" VELLIX_NUBORA_SKILL="$skill_file" \
    VELLIX_LISTEN_HOST=127.0.0.1 PORT="$port" "${token_settings[@]}" \
    "$service_binary" 2>>"$E2E_SERVICE_LOG" &
  service_pid=$!
  for _ in $(seq 200); do
    if ! kill -0 "$service_pid" 2>/dev/null; then
      wait "$service_pid" 2>/dev/null
      service_pid=
      return 1
    fi
    # Another test's service may hold the port: ours names our home.
    if curl -s "http://127.0.0.1:$port/health" | grep -qF "\"homeRoot\":\"$E2E_HOME\"" &&
       grep -q "listening on 127.0.0.1:$port," "$E2E_SERVICE_LOG"; then
      return 0
    fi
    sleep 0.1
  done
  echo "the service did not answer /health within 20 seconds"
  show_log
  exit 1
}

started=
for _ in $(seq 10); do
  port=$((20000 + RANDOM % 40000))
  if start_service "$port"; then started=1; break; fi
done
if [[ -z $started ]]; then
  echo "the service did not start"
  show_log
  exit 1
fi
export E2E_BASE_URL=http://127.0.0.1:$port
# Only now: the service, and so its tools, never see the token itself.
[[ -n ${E2E_TOKEN:-} ]] && export E2E_TOKEN

"$@"
status=$?

if ! kill -0 "$service_pid" 2>/dev/null; then
  echo "FAILED: the service ended while the test ran"
  show_log
  exit 1
fi
stop_service
if [[ $status -ne 0 && $status -ne 77 ]]; then show_log; fi
exit "$status"
