#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the connector need.
# Quick when everything is there: apt is asked only for what is missing.
#   scripts/setup.sh          what the normal build and its tests need
#   scripts/setup.sh --fuzz   also clang 16 and its libFuzzer runtime, for scripts/fuzz.sh
set -euo pipefail

fuzz=0
for arg in "$@"; do
  case "$arg" in
    --fuzz) fuzz=1 ;;
    *) echo "usage: scripts/setup.sh [--fuzz]" >&2; exit 2 ;;
  esac
done

packages=(
  g++ cmake ninja-build ccache pkg-config git python3 curl
  libssl-dev nlohmann-json3-dev libfmt-dev libre2-dev libutf8proc-dev
  libcurl4-openssl-dev libboost1.81-dev libboost-url1.81-dev
  libgumbo-dev
  libgtest-dev libgmock-dev
)
# clang 14, Debian 12's default, can't compile std::expected against libstdc++ 12; 16 can.
# libclang-rt-16-dev holds the fuzzer and sanitizer runtimes.
if [ "$fuzz" = 1 ]; then
  packages+=(clang-16 libclang-rt-16-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
