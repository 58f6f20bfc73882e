#!/usr/bin/env bash
# Builds the service and the stand-in document tool, prepares a demo home in
# ./demo-home and runs the service on it (PORT defaults to 26316).
#
# The demo listens on 127.0.0.1 only and asks every client for a bearer
# token: a fresh random one each run, in a file of mode 0600 in the user's
# runtime (or cache) folder: out of the demo home and of /tmp, which the tool
# may read.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/bootstrap.sh
cmake --preset release >/dev/null
cmake --build --preset release

mkdir -p demo-home
token_dir="${XDG_RUNTIME_DIR:-$HOME/.cache}/nubora-vellix-demo"
mkdir -p -m 700 "$token_dir"
token_file="$token_dir/token"
# 32 random bytes as 43 URL-safe base64 characters.
token=$(head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=\n')
(umask 077 && printf '%s\n' "$token" >"$token_file")
chmod 600 "$token_file"

export VELLIX_HOME_ROOT="$root/demo-home"
export VELLIX_BIN="$root/build/release/tool/vellix-lite"
export VELLIX_NUBORA_SKILL="$root/skill/SKILL.md"
export VELLIX_LISTEN_HOST=127.0.0.1
export VELLIX_TOKEN_FILE="$token_file"
export PORT="${PORT:-26316}"
base="http://127.0.0.1:$PORT"

cat <<EOF
nubora-vellix demo: $base/  (home: $VELLIX_HOME_ROOT)
bearer token (also in $token_file): $token

  curl -H "Authorization: Bearer $token" "$base/api/files?dir=."
  npx mcp-remote $base/mcp --header "Authorization: Bearer $token"

EOF
exec build/release/src/nubora-vellix
