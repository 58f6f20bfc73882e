#!/usr/bin/env bash
# "/api/cli" set on a 1 MiB and a 50 MiB document, versions kept against versions off.
source "$(dirname "$0")/common.sh"
run_benchmark cli-versions
