# Shared by the benchmark scripts: builds the service, the load driver, the
# minimal responder, the minimal one-shot front and the fast stand-in tool
# in Release, then runs one benchmark of nv_bench_load. Loads stay on
# 127.0.0.1 and stop by themselves.
#
# Environment: NV_BENCH_BUILD (build directory, default build/bench),
# NV_BENCH_ROUNDS (alternating rounds, default 5), NV_BENCH_SECONDS (length
# of one measurement, default 1), NV_BENCH_SERVICE (the service binary to
# measure, default the one of the build directory; compare.sh sets it to
# measure another build with the same driver and baselines).
# NV_BENCH_EARLIER: an earlier build of the service to compare with, where
# the benchmark does. The MCP SDK client of "mcp-side" runs beside the
# packages that tests/e2e/npm_setup.sh installs into the build directory.
set -euo pipefail

run_benchmark() {
  local name=$1
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  local build=${NV_BENCH_BUILD:-$root/build/bench}
  if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNV_BUILD_TESTS=ON >/dev/null
  fi
  cmake --build "$build" --target nubora-vellix nv_bench_load nv_bench_responder nv_bench_tool \
    nv_bench_min_cli_front >/dev/null
  # Thousands of idle connections need a descriptor each, on both ends.
  ulimit -n 20000
  "$build/bench/nv_bench_load" "$name" \
    --service "${NV_BENCH_SERVICE:-$build/src/nubora-vellix}" \
    --responder "$build/bench/nv_bench_responder" \
    --tool "$build/bench/nv_bench_tool" \
    --min-cli-front "$build/bench/nv_bench_min_cli_front" \
    --sdk-client "$build/tests/e2e/node/sdk_calls.mjs" \
    --rounds "${NV_BENCH_ROUNDS:-5}" --seconds "${NV_BENCH_SECONDS:-1}" \
    ${NV_BENCH_EARLIER:+--earlier-service "$NV_BENCH_EARLIER"}
}
