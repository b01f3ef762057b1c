#!/usr/bin/env bash
# Runs the fuzz target under AFL++ for a number of seconds, seeded with the
# small PNG files of the test data and the regression corpus; the queue is
# kept between runs. Fails when AFL++ saved a crash or a hang; those inputs
# belong in tests/data/regress once their fault is fixed.
# usage: fuzz/run.sh BUILD_DIR SECONDS
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
seconds=$2
target=$build/fuzz/morlu_fuzz_png
work=$build/fuzz-work

mkdir -p "$work/seeds"
find "$root/tests/data/pngsuite" "$root/tests/data/images" "$root/tests/data/regress" -name '*.png' -size -20k \
  -exec cp {} "$work/seeds/" \; 2>/dev/null || true

export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
input="$work/seeds"
# Resume: an existing output directory continues its queue.
if [ -d "$work/out/default/queue" ]; then input=-; fi
afl-fuzz -i "$input" -o "$work/out" -x "$root/fuzz/png.dict" -m none -t 20000 -V "$seconds" -- "$target" @@ \
  > "$work/afl.log" 2>&1 || { tail -20 "$work/afl.log"; exit 1; }

stats=$work/out/default/fuzzer_stats
grep -E '^(execs_done|execs_per_sec|corpus_count|saved_crashes|saved_hangs|run_time) ' "$stats" || true
found=$(find "$work/out/default/crashes" "$work/out/default/hangs" -type f ! -name README.txt 2>/dev/null | wc -l)
if [ "$found" -ne 0 ]; then
  echo "fuzz: $found crashing or hanging inputs in $work/out/default/{crashes,hangs}"
  exit 1
fi
echo "fuzz: PASS, no crash or hang in $seconds s"
