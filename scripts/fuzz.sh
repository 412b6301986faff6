#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and ASan+UBSan in build-fuzz/ and runs each for
# a bounded time, printing per target its executions per second and the size of its corpus.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     (default: $FUZZ_SECONDS or 60 s, every target)
#
# Each target starts from its seed corpus in fuzz/corpus/<target>/; what it finds new is kept in
# build-fuzz/fuzz-corpus/<target>/, which the next run starts from as well. A crash stops that
# target: its input is saved as build-fuzz/crashes/<target>/crash-*, minimized with
# -minimize_crash into build-fuzz/crashes/<target>/min-*, and the minimized input copied into
# fuzz/corpus/<target>/ as crash-<hash>. Commit that file with the fix: the normal build's test
# fuzz_replay_<target> replays every corpus file, so the crash stays fixed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-${FUZZ_SECONDS:-60}}"
[ $# -gt 0 ] && shift
jobs="${FUZZ_BUILD_JOBS:-4}"

scripts/setup.sh --fuzz
# A fuzzing run is long: it wants -O2's speed more than the quick build of the tests' -Og.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
  -DZANTROBEL_FUZZ=ON -DZANTROBEL_SANITIZE=ON "-DZANTROBEL_SANITIZE_FLAGS=-O2;-g" -DZANTROBEL_BENCH=OFF >/dev/null
export CCACHE_BASEDIR="$PWD"
ninja -C build-fuzz -j"$jobs" fuzzers

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

# Stack traces with names when a symbolizer is at hand.
for s in /usr/lib/llvm-16/bin/llvm-symbolizer "$(command -v llvm-symbolizer || true)"; do
  if [ -x "$s" ]; then
    export ASAN_SYMBOLIZER_PATH="$s" UBSAN_SYMBOLIZER_PATH="$s"
    break
  fi
done
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
printf '%-18s %10s %14s  %s\n' target execs/s corpus result
for t in "${targets[@]}"; do
  bin="build-fuzz/fuzz/fuzz_$t"
  work="build-fuzz/fuzz-corpus/$t"
  crashes="build-fuzz/crashes/$t"
  mkdir -p "$work" "$crashes"
  log="build-fuzz/fuzz-$t.log"
  result=ok
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=65536 -print_final_stats=1 \
      -artifact_prefix="$crashes/" "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
    result=crash
    status=1
    crash="$(ls -t "$crashes"/crash-* "$crashes"/timeout-* "$crashes"/oom-* 2>/dev/null | head -n 1 || true)"
    if [ -n "$crash" ]; then
      name="$(basename "$crash")"
      min="$crashes/min-${name#*-}"
      "$bin" -minimize_crash=1 -max_total_time=60 -exact_artifact_path="$min" "$crash" >"$log.min" 2>&1 || true
      [ -s "$min" ] || cp "$crash" "$min"
      cp "$min" "fuzz/corpus/$t/crash-${name#*-}"
      result="crash: fuzz/corpus/$t/crash-${name#*-} (log $log)"
    fi
  fi
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1 || true)"
  # The corpus in memory at the end, as libFuzzer's last status line gives it: "corp: 81/5312b".
  corp="$(grep -o 'corp: [0-9]*/[0-9]*[a-zA-Z]*' "$log" | tail -n 1 | sed 's/corp: //' || true)"
  printf '%-18s %10s %14s  %s\n' "$t" "${rate:-?}" "${corp:-?}" "$result"
done
exit $status
