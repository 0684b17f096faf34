#!/bin/sh
# Sets up a fresh Debian 12 machine for Velno (installing only what is missing) and then runs one
# target of the Makefile: demo, test, test-sanitize, test-thread-sanitize, bench, build or install.
set -eu
cd "$(dirname "$0")/.."

packages="make g++ cmake libopenblas-dev libgtest-dev libbenchmark-dev libtiff-dev gemmi-dev nlohmann-json3-dev python3-gemmi gemmi python3-cctbx python3-numpy python3
  chromium"
missing=""
for p in $packages; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" -eq 0 ]; then as_root=""; else as_root="sudo"; fi
  echo "Installing:$missing"
  $as_root apt-get update
  DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y --no-install-recommends $missing
fi

exec make "${1:-test}"
