#!/usr/bin/env bash
# Configures the Windows build in BUILD_DIR (default: build) with the local test update hosts
# compiled in, then builds the given targets (everything when none is given).
# Usage: scripts/configure.sh [BUILD_DIR [TARGET...]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
source "$root/scripts/test-hosts.sh"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DORVANE_PRIMARY_HOST="$ORVANE_TEST_PRIMARY_HOST" \
  -DORVANE_FALLBACK_HOST="$ORVANE_TEST_FALLBACK_HOST" \
  -DORVANE_THIRD_HOST="$ORVANE_TEST_THIRD_HOST" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "$build" --target "$@"
else
  cmake --build "$build"
fi
