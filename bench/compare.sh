#!/usr/bin/env bash
# Two builds of the service in one run: each round runs every benchmark once
# against the "before" build and once against the "after" build, the first
# of the two alternating from round to round, with the same driver,
# baselines and tool. Prints, per figure, the median of each build's value,
# the median of the per-round ratio after ÷ before with its spread, and each
# build's median ratio to the benchmark's own baseline.
#
#   bench/compare.sh BEFORE [AFTER]
#
# BEFORE and AFTER each name a git revision (built once, in Release, from
# `git archive` under build/revisions/) or a service binary. AFTER defaults
# to the working tree's own build (build/bench). Environment:
# NV_COMPARE_ROUNDS (rounds, default 5), NV_COMPARE_BENCHMARKS (default
# "health cli mcp output idle"); NV_BENCH_ROUNDS (the driver's own rounds
# per run, default 1) and NV_BENCH_SECONDS as for every benchmark script.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

# The service binary that $1 names: a file as it is, a revision built once.
service_of() {
  if [[ -f $1 ]]; then
    realpath "$1"
    return
  fi
  local commit dir
  commit=$(git -C "$root" rev-parse --verify "$1^{commit}")
  dir=$root/build/revisions/$commit
  if [[ ! -x $dir/build/release/src/nubora-vellix ]]; then
    echo "compare: building $1 ($commit) in $dir" >&2
    rm -rf "$dir"
    mkdir -p "$dir"
    git -C "$root" archive "$commit" | tar -x -C "$dir"
    (cd "$dir" && cmake --preset release >/dev/null &&
      cmake --build --preset release --target nubora-vellix >/dev/null)
  fi
  echo "$dir/build/release/src/nubora-vellix"
}

if [[ $# -lt 1 || $# -gt 2 ]]; then
  sed -n '9,16p' "$0" >&2
  exit 2
fi
before=$(service_of "$1")
after=${2:+$(service_of "$2")}
rounds=${NV_COMPARE_ROUNDS:-5}
read -r -a benchmarks <<<"${NV_COMPARE_BENCHMARKS:-health cli mcp output idle}"
export NV_BENCH_ROUNDS=${NV_BENCH_ROUNDS:-1}

# One line per figure and run: benchmark, figure, build, round, baseline,
# subject, subject ÷ baseline (empty for side-by-side figures).
results=$(mktemp)
trap 'rm -f "$results"' EXIT

# The figures of one run's tables; the summary of targets is left out, as
# each of its figures is also a table row.
table_rows() {
  awk -v bench="$1" -v build="$2" -v round="$3" '
    /^figure \(median of rounds\)/ { inside = 1; next }
    /^$/ { inside = 0 }
    inside {
      n = split($0, t, " ")
      if (t[n] ~ /^[0-9.]+-[0-9.]+$/) { ratio = t[n - 1]; last = n - 2 } else { ratio = ""; last = n }
      name = t[1]
      for (i = 2; i <= last - 2; ++i) name = name " " t[i]
      printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\n", bench, name, build, round, t[last - 1], t[last], ratio
    }'
}

run_once() {
  local bench=$1 build=$2 round=$3 binary=$4
  echo "compare: round $round, $bench, $build" >&2
  NV_BENCH_SERVICE=$binary "$here/$bench.sh" | table_rows "$bench" "$build" "$round" >>"$results"
}

for ((round = 1; round <= rounds; ++round)); do
  for bench in "${benchmarks[@]}"; do
    order=(before after)
    ((round % 2 == 0)) && order=(after before)
    for build in "${order[@]}"; do
      if [[ $build == before ]]; then binary=$before; else binary=${after:-}; fi
      run_once "$bench" "$build" "$round" "$binary"
    done
  done
done

echo
echo "before: $before"
echo "after:  ${after:-the working tree (build/bench)}"
echo "$rounds rounds, the first build alternating; medians over the rounds"
awk -F '\t' '
  function median(list,    v, n, i, j, x) {
    n = split(list, v, " ")
    for (i = 2; i <= n; ++i) {
      x = v[i] + 0
      for (j = i - 1; j >= 1 && v[j] + 0 > x; --j) v[j + 1] = v[j]
      v[j + 1] = x
    }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  function lowest(list,    v, n, i, m) {
    n = split(list, v, " "); m = v[1] + 0
    for (i = 2; i <= n; ++i) if (v[i] + 0 < m) m = v[i] + 0
    return m
  }
  function highest(list,    v, n, i, m) {
    n = split(list, v, " "); m = v[1] + 0
    for (i = 2; i <= n; ++i) if (v[i] + 0 > m) m = v[i] + 0
    return m
  }
  {
    key = $1 SUBSEP $2
    if (!(key in seen)) { seen[key] = 1; order[++count] = key }
    value[key, $3, $4] = $6
    if ($7 != "") toBase[key, $3] = toBase[key, $3] " " $7
    subject[key, $3] = subject[key, $3] " " $6
    rounds[key] = rounds[key] " " $4
  }
  END {
    printf "%-52s %11s %11s %8s %17s %9s %9s\n", "figure (the service)", "before", "after",
           "after/b", "spread", "b/base", "a/base"
    for (k = 1; k <= count; ++k) {
      key = order[k]
      split(key, parts, SUBSEP)
      if (parts[1] != shown) { printf "%s\n", parts[1]; shown = parts[1] }
      ratios = ""
      delete used
      n = split(rounds[key], r, " ")
      for (i = 1; i <= n; ++i) {
        if (r[i] in used) continue
        used[r[i]] = 1
        b = value[key, "before", r[i]]; a = value[key, "after", r[i]]
        if (b != "" && a != "" && b + 0 != 0) ratios = ratios " " (a / b)
      }
      printf "  %-50s %11.1f %11.1f", parts[2], median(subject[key, "before"]),
             median(subject[key, "after"])
      if (ratios != "") printf " %8.3f %8.3f-%-8.3f", median(ratios), lowest(ratios), highest(ratios)
      else printf " %8s %17s", "-", ""
      if (toBase[key, "before"] != "")
        printf " %9.3f %9.3f", median(toBase[key, "before"]), median(toBase[key, "after"])
      printf "\n"
    }
  }' "$results"
