#!/usr/bin/env bash
# "/api/cli" with a trivial tool against a posix_spawn loop of the same tool, at 1 and 4 clients.
source "$(dirname "$0")/common.sh"
run_benchmark cli
