#!/usr/bin/env bash
# Runs the suite again and again on the ASan build to find tests that fail only now and then.
#
#   tools/stress.sh [--runs N] [--e2e-rounds N] [--no-build] [--no-e2e]
#
# The libp2p test binary and the node's unit tests each run N times (default 30), $(nproc)
# copies at once; then every black-box e2e file runs through CTest --e2e-rounds times (default 3),
# two at a time. Prints the failures per test and exits non-zero on any. Logs stay in the
# directory it names at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

runs=30
e2e_rounds=3
build=1
e2e=1
while [[ $# -gt 0 ]]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --e2e-rounds) e2e_rounds=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    --no-e2e) e2e=0; shift ;;
    *) echo "usage: $0 [--runs N] [--e2e-rounds N] [--no-build] [--no-e2e]" >&2; exit 2 ;;
  esac
done

if [[ $build == 1 ]]; then
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j "$(nproc)"
fi

# The sanitizer settings of the asan test preset.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export LSAN_OPTIONS=suppressions=$here/tools/lsan.supp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

logs=$(mktemp -d /tmp/dropnote-stress.XXXXXX)
failed=0

# The tests a run's log names as failed; a run that died inside a test (a sanitizer report, a
# signal) names the test it was in.
failures_of() {
  awk '
    /^\[ RUN      \] / { open[$4] = 1; last = $4 }
    /^\[       OK \] / { delete open[$4] }
    /^\[  FAILED  \] [^ ]+ \(/ { delete open[$4]; print $4 }
    END { if (last in open) print last " (died)" }
  ' "$1" | sort -u
}

# Runs binary $2 $runs times, $(nproc) at once, and reports under the name $1.
stress_binary() {
  local name=$1 bin=$2 dir="$logs/$1"
  mkdir -p "$dir"
  echo "== $name: $runs runs, $(nproc) at once"
  local start=$SECONDS
  seq "$runs" | xargs -P "$(nproc)" -I{} sh -c '"$1" > "$2/{}.log" 2>&1 || mv "$2/{}.log" "$2/failed-{}.log"' _ "$bin" "$dir"
  local bad
  bad=$(find "$dir" -name 'failed-*.log' | wc -l)
  echo "   $bad of $runs runs failed ($((SECONDS - start)) s)"
  if [[ $bad -gt 0 ]]; then
    failed=1
    for f in "$dir"/failed-*.log; do
      local names
      names=$(failures_of "$f")
      [[ -n $names ]] || names="(no test named: see $f)"
      echo "$names"
    done | sort | uniq -c | sort -rn | sed 's/^/   /'
  fi
}

stress_binary libp2p_tests build/asan/libs/libp2p/tests/libp2p_tests
stress_binary dropnote_be_tests build/asan/dropnote_be/dropnote_be_tests

if [[ $e2e == 1 ]]; then
  echo "== e2e: $e2e_rounds rounds, two files at once"
  : > "$logs/e2e-failures"
  for round in $(seq "$e2e_rounds"); do
    start=$SECONDS
    if ctest --preset asan -R '^e2e\.' -j 2 > "$logs/e2e-$round.log" 2>&1; then
      echo "   round $round passed ($((SECONDS - start)) s)"
    else
      failed=1
      echo "   round $round failed ($((SECONDS - start)) s)"
      sed -n 's/^\s*[0-9]* - \(e2e\.[^ ]*\) .*/\1/p' "$logs/e2e-$round.log" >> "$logs/e2e-failures"
    fi
  done
  if [[ -s "$logs/e2e-failures" ]]; then sort "$logs/e2e-failures" | uniq -c | sort -rn | sed 's/^/   /'; fi
fi

echo "logs: $logs"
exit "$failed"
