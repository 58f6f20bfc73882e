#!/usr/bin/env bash
# Sixteen clients that never read their 64 MiB replies: resident memory of the service against its memory budget.
source "$(dirname "$0")/common.sh"
run_benchmark stalled
