#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a number of seconds each, on a
# working copy of its seed corpus under fuzz/corpus/<name>/. A crash, leak,
# timeout or sanitizer report stops the run with the target's name; the
# failing input is left in <build>/fuzz-artifacts/<name>/.
set -euo pipefail
build=${1:?build directory}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
for src in "$root"/fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  target=${name%_fuzz}
  work="$build/fuzz-corpus/$target"
  art="$build/fuzz-artifacts/$target"
  mkdir -p "$work" "$art"
  if [[ -d "$root/fuzz/corpus/$target" ]]; then cp -n "$root/fuzz/corpus/$target"/* "$work"/ 2>/dev/null || true; fi
  echo "== $name (${seconds}s)"
  if ! "$build/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$art/" "$work" >"$build/$name.log" 2>&1; then
    echo "fuzz: $name FAILED; input kept in $art" >&2
    tail -n 40 "$build/$name.log" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$build/$name.log" | tr '\n' ' '
    echo
  fi
done
exit $status
