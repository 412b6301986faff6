#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the connector need; with
# --bench also what bench/frontdoor compares the front door with (nginx, wrk).
# Quick when everything is there: apt is asked only for what is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config git python3 curl
  libssl-dev nlohmann-json3-dev libfmt-dev libre2-dev libutf8proc-dev
  libcurl4-openssl-dev libboost1.81-dev libboost-url1.81-dev
  libgumbo-dev
  libgtest-dev libgmock-dev
)
for arg in "$@"; do
  case "$arg" in
    --bench) packages+=(nginx wrk) ;;
    *) echo "usage: $0 [--bench]" >&2; exit 2 ;;
  esac
done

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
