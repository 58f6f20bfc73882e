#!/usr/bin/env bash
# One MCP "tools/call" through "/mcp" against the same line written straight into the same fast child, at 1 and 16 clients.
source "$(dirname "$0")/common.sh"
run_benchmark mcp
