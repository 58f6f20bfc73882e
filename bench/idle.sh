#!/usr/bin/env bash
# 1,000 and 5,000 idle keep-alive connections: resident bytes each, threads, "/health" latency meanwhile.
source "$(dirname "$0")/common.sh"
run_benchmark idle
