#!/usr/bin/env bash
# Runs test programs of a ThreadSanitizer build. Reports go to files under
# <build>/tsan-reports/ (one per process), so that a race in a program a test
# starts (the panel, the agent) fails the run as well as one in the test
# program itself; every report is printed at the end.
# Usage: run-tsan.sh <build> <test program>... (a program may carry a gtest
# filter after a colon: integration_tests:-Foo.*)
set -uo pipefail
build=${1:?build directory}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
reports="$(cd "$build" && pwd)/tsan-reports"
rm -rf "$reports" && mkdir -p "$reports"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$reports/report suppressions=$root/tests/tsan.supp"
status=0
for entry in "$@"; do
  prog=${entry%%:*}
  filter=
  [[ "$entry" == *:* ]] && filter="--gtest_filter=${entry#*:}"
  echo "== $prog (tsan) $filter"
  start=$(date +%s)
  if ! "./$build/$prog" --gtest_brief=1 $filter; then
    echo "tsan: $prog FAILED" >&2
    status=1
  fi
  echo "tsan: $prog took $(( $(date +%s) - start ))s"
done
if compgen -G "$reports/report.*" >/dev/null; then
  for f in "$reports"/report.*; do
    echo "---- $f" >&2
    cat "$f" >&2
  done
  echo "tsan: ThreadSanitizer reported the problems above" >&2
  status=1
fi
exit $status
