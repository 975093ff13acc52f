#!/usr/bin/env bash
# Deflate64 decoding speed against zlib's inflate (both under Wine, in the same run) on the
# same files, zipped by 7zz once with Deflate and once with Deflate64: the built Windows
# programs (machine code), a text of words and a log of numbered lines, about 40 MB in all.
# Prints MB/s of each and the ratio (goal: 0.8 or more). Run by hand, not by ctest.
# Usage: tests/bench/inflate64_bench.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
rounds=${2:-10}
work=$build/bench-inflate64

[ -f "$build/build.ninja" ] || bash "$root/scripts/configure.sh" "$build"
cmake --build "$build" --target inflate64_bench >/dev/null

rm -rf "$work" && mkdir -p "$work/files"
find "$build/src" -name '*.exe' -size +1M | head -8 | while read -r exe; do
  cp "$exe" "$work/files/"
done
/usr/bin/python3 - "$work/files" <<'PY'
import os, random, sys
rng = random.Random(64)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10)))
         for _ in range(5000)]
with open(os.path.join(sys.argv[1], "words.txt"), "wb") as f:
    f.write(b" ".join(rng.choice(words) for _ in range(1_500_000)))
with open(os.path.join(sys.argv[1], "agent.log"), "wb") as f:
    for i in range(150_000):
        f.write(b"2026-12-12 10:%02d:%02d [INFO] request %d served in %d ms from node-%d\n"
                % (i // 60 % 60, i % 60, i, rng.randint(1, 900), rng.randint(1, 12)))
PY
(cd "$work/files" && 7zz a -tzip -mm=Deflate -bd -bso0 ../deflate.zip . &&
  7zz a -tzip -mm=Deflate64 -bd -bso0 ../deflate64.zip .)
du -sh "$work/files" "$work/deflate.zip" "$work/deflate64.zip"

source "$root/scripts/wine-env.sh" "$build"
orvane_wine_prefix_ready
wine "$build/tests/bench/inflate64_bench.exe" "$work/deflate.zip" "$work/deflate64.zip" "$rounds"
