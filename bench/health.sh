#!/usr/bin/env bash
# "/health" throughput and latency at 1, 16 and 256 keep-alive connections, against the minimal epoll responder.
source "$(dirname "$0")/common.sh"
run_benchmark health
