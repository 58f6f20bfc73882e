#!/usr/bin/env bash
# Every benchmark in one run of the driver, ending with the figures that have
# a target; about five minutes with the defaults.
source "$(dirname "$0")/common.sh"
run_benchmark all
