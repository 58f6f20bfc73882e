#!/usr/bin/env bash
# Setup of the install tests: the service built as a packager builds it,
#
#   build_release.sh CMAKE SOURCE_DIR BUILD_DIR
#
# configures SOURCE_DIR with its release preset into BUILD_DIR and builds the
# service and the stand-in, the targets that `cmake --install` and cpack
# take from there.
set -euo pipefail
cmake=$1 source_dir=$2 build_dir=$3

cd "$source_dir"
"$cmake" --preset release -B "$build_dir" >/dev/null
"$cmake" --build "$build_dir" --target nubora-vellix vellix-lite
