#!/usr/bin/env bash
# MCP calls carried side by side to a child that serves them so: 16 clients
# pinging beside one 2 s call, 32 clients of 50 ms calls against 32 / 50 ms,
# one MCP SDK client's 8 calls at once against one call, and the service's
# memory per waiting call and for 256 calls of 1 MiB queued.
source "$(dirname "$0")/common.sh"
run_benchmark mcp-side
