#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the connector need.
# Quick when everything is there: one dpkg query, and apt is asked only for what is missing. It
# prints one line per set of missing packages; apt's own output goes to a log, shown only when apt
# fails.
#   scripts/setup.sh          what the normal build and its tests need, clang 16 included (the
#                             test command's thread-safety pass, scripts/threadsafety.sh)
#   scripts/setup.sh --fuzz   also clang 16's libFuzzer runtime, for scripts/fuzz.sh
#   scripts/setup.sh --bench  also what bench/frontdoor compares the front door with (nginx, Caddy,
#                             HAProxy, wrk)
set -euo pipefail

fuzz=0
bench=0
for arg in "$@"; do
  case "$arg" in
    --fuzz) fuzz=1 ;;
    --bench) bench=1 ;;
    *) echo "usage: scripts/setup.sh [--fuzz] [--bench]" >&2; exit 2 ;;
  esac
done

# Pairs of what a set is for and its packages.
sets=(
  "build tools" "g++ cmake ninja-build ccache pkg-config git clang-format"
  "libraries" "libssl-dev nlohmann-json3-dev libfmt-dev libre2-dev libutf8proc-dev libcurl4-openssl-dev
               libboost1.81-dev libboost-url1.81-dev libboost-context1.81-dev libgumbo-dev libspng-dev libqrencode-dev libarchive-dev"
  "test libraries" "libgtest-dev libgmock-dev zlib1g-dev"
  "tools the demo and the tests run" "python3 curl"
  "the thread-safety pass's compiler" "clang-16"
)
# The starter app's tests install Node 22.13 from the npm registry (scripts/node22.sh). Debian's
# npm brings its own nodejs; a machine whose Node came from elsewhere has npm already.
if ! command -v npm >/dev/null; then
  sets+=("what installs the starter's Node for its tests" "npm")
fi
# clang 14, Debian 12's default, can't compile std::expected against libstdc++ 12; 16 can.
# libclang-rt-16-dev holds the fuzzer and sanitizer runtimes.
if [ "$fuzz" = 1 ]; then
  sets+=("the fuzzing compiler's runtimes" "libclang-rt-16-dev")
fi
if [ "$bench" = 1 ]; then
  sets+=("what the front door's bench compares with" "nginx caddy haproxy wrk")
fi

all=()
for ((i = 1; i < ${#sets[@]}; i += 2)); do read -ra words -d '' <<<"${sets[i]}" || true; all+=("${words[@]}"); done
# dpkg-query names the installed ones; a package it has never heard of is simply missing.
installed=" $({ dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${all[@]}" 2>/dev/null || true; } |
  awk '$1 == "ii" { print $2 }' | tr '\n' ' ') "

missing=()
for ((i = 0; i < ${#sets[@]}; i += 2)); do
  read -ra words -d '' <<<"${sets[i + 1]}" || true
  wanted=()
  for p in "${words[@]}"; do [[ $installed == *" $p "* ]] || wanted+=("$p"); done
  if [ ${#wanted[@]} -gt 0 ]; then
    echo "installing ${sets[i]}: ${wanted[*]}"
    missing+=("${wanted[@]}")
  fi
done
[ ${#missing[@]} -gt 0 ] || exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "setup: installing ${missing[*]} needs root, and sudo isn't installed" >&2
    exit 1
  fi
  sudo=(sudo)
fi
log=${TMPDIR:-/tmp}/zantrobel-setup.log
install=(env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}")
if ! { "${sudo[@]}" apt-get update -q && "${sudo[@]}" "${install[@]}"; } >"$log" 2>&1; then
  echo "setup: apt-get failed; the end of its output ($log):" >&2
  tail -n 15 "$log" | sed 's/^/  /' >&2
  exit 1
fi
