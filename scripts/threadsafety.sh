#!/usr/bin/env bash
# The thread-safety pass: clang 16 reads every source of connector/ and internal/ but the tests
# (a syntax-only compile, with the include paths and definitions of the build's
# compile_commands.json) and fails on any break of the lock annotations
# (internal/base/mutex.hpp): a guarded field used without its lock, a function that needs a lock
# called without it.
#
#   scripts/threadsafety.sh [BUILD [FILE...]]   (default build-test, configured already; FILEs:
#                                               only these sources)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-test}
shift || true
./scripts/setup.sh  # clang 16: Debian's clang 14 can't read std::expected in libstdc++ 12
[ -f "$build/compile_commands.json" ] || { echo "threadsafety: no $build/compile_commands.json; configure $build first" >&2; exit 1; }

python3 - "$build" "${THREADSAFETY_JOBS:-$(nproc)}" "$@" <<'EOF'
import concurrent.futures, json, os, shlex, subprocess, sys

build, jobs = sys.argv[1], int(sys.argv[2])
root = os.getcwd()
only = {os.path.normpath(f) for f in sys.argv[3:]}
# Only the include paths and definitions come from g++'s commands: the rest is g++'s own.
CHECK = ["-std=c++2b", "-U__cpp_concepts", "-D__cpp_concepts=202002L", "-fsyntax-only", "-Wno-everything",
         "-Wthread-safety", "-Werror=thread-safety"]
units = []
seen = set()
for e in json.load(open(os.path.join(build, "compile_commands.json"))):
    rel = os.path.relpath(e["file"], root)
    # The tests and the compile probes are left out: a probe fails on purpose, and gtest's
    # matchers read some comparisons differently under clang.
    if not (rel.startswith("connector/") or rel.startswith("internal/")) or not rel.endswith(".cpp"):
        continue
    if rel.endswith(("_test.cpp", "_probe.cpp")) or rel in seen or (only and rel not in only):
        continue
    seen.add(rel)
    args = shlex.split(e["command"])
    keep = []
    i = 1
    while i < len(args):
        a = args[i]
        if a in ("-I", "-D", "-isystem"):
            keep += [a, args[i + 1]]
            i += 2
            continue
        if a.startswith(("-I", "-D", "-isystem")):
            keep.append(a)
        i += 1
    units.append((rel, ["clang++-16", *keep, *CHECK, e["file"]], e["directory"]))

def check(u):
    rel, cmd, cwd = u
    p = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
    return rel, p.returncode, p.stderr

failed = 0
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for rel, rc, err in pool.map(check, units):
        if rc != 0:
            failed += 1
            sys.stderr.write(err)
print(f"threadsafety: {len(units)} files, {failed} refused")
sys.exit(1 if failed else 0)
EOF
