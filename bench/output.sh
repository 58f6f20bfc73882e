#!/usr/bin/env bash
# A tool that prints 64 MiB through "/api/cli": wall time and peak resident memory, against cat of the same bytes.
source "$(dirname "$0")/common.sh"
run_benchmark output
