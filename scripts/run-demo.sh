#!/usr/bin/env bash
# Builds the service and the stand-in document tool, prepares a demo home in
# ./demo-home and runs the service on it (PORT defaults to 26316).
#
# The demo listens on 127.0.0.1 only and asks every client for a bearer
# token: a fresh random one each run, in a file of mode 0600 in the user's
# runtime (or cache) folder: out of the demo home and of /tmp, which the tool
# may read. One demo runs at a time: a second one says so and stops before it
# touches the token file, which the running one's clients depend on.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
export PORT="${PORT:-26316}"

token_dir="${XDG_RUNTIME_DIR:-$HOME/.cache}/nubora-vellix-demo"
mkdir -p -m 700 "$token_dir"
token_file="$token_dir/token"
# The lock is held for as long as the service runs: the descriptor passes to
# it through exec (and to none of its tools, which inherit no descriptor).
exec {lock}>"$token_dir/lock"
if ! flock -n "$lock"; then
  echo "run-demo.sh: a demo is already running (it holds $token_dir/lock);" \
       "stop it with Ctrl-C in its terminal first. Its token file is left as it is." >&2
  exit 1
fi
if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then
  echo "run-demo.sh: something already listens on 127.0.0.1:$PORT; stop it or choose" \
       "another port (PORT=26317 scripts/run-demo.sh)." >&2
  exit 1
fi

scripts/bootstrap.sh
cmake --preset release >/dev/null
cmake --build --preset release

mkdir -p demo-home
# 32 random bytes as 43 URL-safe base64 characters.
token=$(head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=\n')
(umask 077 && printf '%s\n' "$token" >"$token_file")
chmod 600 "$token_file"

export VELLIX_HOME_ROOT="$root/demo-home"
export VELLIX_BIN="$root/build/release/tool/vellix-lite"
export VELLIX_NUBORA_SKILL="$root/skill/SKILL.md"
export VELLIX_LISTEN_HOST=127.0.0.1
export VELLIX_TOKEN_FILE="$token_file"
base="http://127.0.0.1:$PORT"

cat <<EOF

Open in a browser (it sets a login cookie, good until the demo stops):
  $base/?token=$token

nubora-vellix demo on $base/  (home: $VELLIX_HOME_ROOT)
bearer token for other clients (also in $token_file):
  $token

  curl -H "Authorization: Bearer $token" "$base/api/files?dir=."
  npx mcp-remote $base/mcp --header "Authorization: Bearer $token"

mcp-remote's first requests look for an OAuth login and are answered 401
("bearer token: missing" in the log below): that is by design.
Stop the demo with Ctrl-C.

EOF
exec build/release/src/nubora-vellix
