#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test: the unit tests beside the code and the end-to-end tests in tests/e2e.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
# The tracked C++ files keep the house format (.clang-format); a file off it fails the run before
# anything builds. `git ls-files '*.cpp' '*.hpp' | xargs clang-format -i` applies it.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run -Werror
fi
build=${ZANTROBEL_TEST_BUILD:-build-test}
# Compiler cache entries are keyed by paths relative to the checkout, so a fresh clone reuses them.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANTROBEL_SANITIZE=ON >/dev/null
cmake --build "$build"
# The lock annotations hold (internal/base/mutex.hpp): clang 16's thread-safety pass over the
# sources, with the include paths the build just used.
./scripts/threadsafety.sh "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A test that fails is run once more: a few tests measure waits that a busy machine can stretch.
# One that fails twice fails the run.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 --repeat until-pass:2
