#!/usr/bin/env bash
# Builds the service and the stand-in document tool, prepares a demo home in
# ./demo-home and runs the service on it (PORT defaults to 26316).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/bootstrap.sh
cmake --preset release >/dev/null
cmake --build --preset release

mkdir -p demo-home
export VELLIX_HOME_ROOT="$root/demo-home"
export VELLIX_BIN="$root/build/release/tool/vellix-lite"
export VELLIX_NUBORA_SKILL="$root/skill/SKILL.md"
export PORT="${PORT:-26316}"
echo "nubora-vellix demo: http://127.0.0.1:$PORT/  (home: $VELLIX_HOME_ROOT)"
exec build/release/src/nubora-vellix
