#!/usr/bin/env bash
# Builds the fuzz targets with clang (build/fuzz) and runs each one for a
# bounded time over a copy of its seed corpus.
#
#   fuzz/run.sh [SECONDS] [TARGET...]
#   fuzz/run.sh --list          the targets, one a line
#   fuzz/run.sh --build-only    builds every target and runs none
#
# SECONDS per target comes from the argument, else NV_FUZZ_SECONDS, else 60.
# Every run starts from the same seed, so a run's start is repeatable. A crash,
# leak, time-out or broken invariant fails the script, and the input that
# caused it is copied into fuzz/corpus/TARGET/ so that every later run starts
# from it: fix the fault, then commit the file as a regression case.
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(query_fuzz request_path_fuzz rel_path_fuzz cli_arg_fuzz
             json_parse_fuzz json_record_fuzz mcp_screen_fuzz mcp_lines_fuzz server_fuzz)
if [[ ${1:-} == --list ]]; then
  printf '%s\n' "${all_targets[@]}"
  exit 0
fi
build_only=
if [[ ${1:-} == --build-only ]]; then
  build_only=1
  shift
fi

seconds="${NV_FUZZ_SECONDS:-60}"
if [[ $# -gt 0 && "$1" =~ ^[0-9]+$ ]]; then
  seconds="$1"
  shift
fi
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=("${all_targets[@]}")

scripts/bootstrap.sh --tests
echo "fuzz: building ${targets[*]} with clang in build/fuzz"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DNV_FUZZ=ON -DNV_BUILD_TESTS=OFF >/dev/null
cmake --build build/fuzz --target "${targets[@]}"
[[ -z $build_only ]] || exit 0

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

failed=()
for target in "${targets[@]}"; do
  seeds="fuzz/corpus/$target"
  mkdir -p "$work/$target/corpus" "$work/$target/found"
  cp -r "$seeds/." "$work/$target/corpus/"
  case "$target" in
    mcp_lines_fuzz) dict=() ;;
    server_fuzz) dict=(-dict=fuzz/dict/http.dict) ;;
    json_* | mcp_*) dict=(-dict=fuzz/dict/json.dict) ;;
    *) dict=(-dict=fuzz/dict/paths.dict) ;;
  esac
  log="$work/$target/log"
  echo "fuzz: $target for ${seconds}s"
  if build/fuzz/fuzz/"$target" -max_total_time="$seconds" -seed=1 -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$work/$target/found/" "${dict[@]}" \
      "$work/$target/corpus" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^Done' "$log" | tail -1 || true
  else
    tail -n 60 "$log"
    for found in "$work/$target/found"/*; do
      [[ -e "$found" ]] || continue
      cp "$found" "$seeds/"
      echo "fuzz: $target: reproducer saved as $seeds/$(basename "$found")"
    done
    failed+=("$target")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: FAILED: ${failed[*]}"
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran ${seconds}s each without a finding"
