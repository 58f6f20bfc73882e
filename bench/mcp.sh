#!/usr/bin/env bash
# One MCP "tools/call" through "/mcp" against the same line written straight into the same fast child, at 1 and 16 clients, and at 32 clients against the minimal responder answering the same POSTs.
source "$(dirname "$0")/common.sh"
run_benchmark mcp
