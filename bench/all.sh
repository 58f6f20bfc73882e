#!/usr/bin/env bash
# Every benchmark in turn; about four minutes with the defaults.
set -euo pipefail
for name in health mcp cli idle output; do
  "$(dirname "$0")/$name.sh"
done
