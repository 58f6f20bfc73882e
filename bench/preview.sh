#!/usr/bin/env bash
# 100 concurrent previews of a heavy document: the default bound on concurrent runs against none.
source "$(dirname "$0")/common.sh"
run_benchmark preview
