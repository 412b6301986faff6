#!/usr/bin/env bash
# The local demo: installs what is needed, builds the connector, and shows its command line at
# work on a scratch configuration that is removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
exe=$PWD/build/connector/zantrobel

scratch=$(mktemp -d /tmp/zantrobel-demo-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
flags=(--config "$scratch/config/config.json" --state "$scratch/state")

show() {
  printf '\n$ zantrobel %s\n' "$*"
  set +e
  "$exe" "$@"
  local status=$?
  set -e
  printf '[exit status %d]\n' "$status"
}

show version
show help
show guide "${flags[@]}"
show guide -h "${flags[@]}"
show guide "${flags[@]}" stray words
show frob
show publish "${flags[@]}" --name "My App" --port 3000
