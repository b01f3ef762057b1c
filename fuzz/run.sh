#!/usr/bin/env bash
# Runs the libFuzzer target for a number of seconds under ASan and UBSan,
# seeded with the small PNG files of the test data and the regression corpus.
# The corpus it grows is kept in BUILD_DIR/corpus between runs. Fails when an
# input crashed (saved as BUILD_DIR/artifacts/crash-* and the like); such an
# input belongs in tests/data/regress once its fault is fixed.
# usage: fuzz/run.sh BUILD_DIR SECONDS
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
seconds=$2

mkdir -p "$build/corpus" "$build/seeds" "$build/artifacts"
find "$root/tests/data/pngsuite" "$root/tests/data/images" "$root/tests/data/regress" -name '*.png' -size -20k \
  -exec cp {} "$build/seeds/" \; 2>/dev/null || true

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1
status=0
"$build/morlu_fuzz_png" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -max_len=65536 \
  -dict="$root/fuzz/png.dict" -artifact_prefix="$build/artifacts/" -print_final_stats=1 \
  "$build/corpus" "$build/seeds" > "$build/fuzz.log" 2>&1 || status=$?

grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)' "$build/fuzz.log" || true
grep -E '^#[0-9]+ +DONE' "$build/fuzz.log" | tail -1 || true
if [ "$status" -ne 0 ] || ls "$build/artifacts" | grep -q .; then
  grep -E 'ERROR|runtime error|SUMMARY' "$build/fuzz.log" | head -5 || true
  echo "fuzz: FAIL, see $build/fuzz.log and $build/artifacts"
  exit 1
fi
echo "fuzz: PASS, no failing input in $seconds s"
