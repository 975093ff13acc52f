#!/usr/bin/env bash
# Sets up everything and runs every test: the Windows unit tests and the end-to-end
# scenarios, all under Wine through ctest, then the native sanitizer tests and fuzzers
# (scripts/native-tests.sh). Extra arguments go to the Wine ctest only (e.g. -R config), and
# then the native part is left out. Ends with one summary line per suite, after a line for the
# demo when ORVANE_DEMO_RESULT names the file where .ci/run recorded the demo's outcome.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVANE_BUILD_DIR:-$root/build}
native_build=${ORVANE_NATIVE_BUILD_DIR:-$root/build-native}

source "$root/scripts/prepare.sh" "$root" "$build"
orvane_wineserver_start
trap orvane_wineserver_stop EXIT

windows_results="$build/ctest-results.xml"
rm -f "$windows_results"
status=0
ctest --test-dir "$build" --output-on-failure --timeout 900 --output-junit "$windows_results" \
  "$@" || status=$?
orvane_wineserver_stop
trap - EXIT

native_status=
if [ $# -eq 0 ] && [ $status -eq 0 ]; then
  native_status=0
  ORVANE_NATIVE_BUILD_DIR="$native_build" bash "$root/scripts/native-tests.sh" || native_status=$?
fi

echo
echo "Summary:"
if [ -n "${ORVANE_DEMO_RESULT:-}" ]; then
  /usr/bin/python3 "$root/scripts/test-summary.py" --demo "$ORVANE_DEMO_RESULT"
fi
/usr/bin/python3 "$root/scripts/test-summary.py" "$build" "$windows_results" \
  "unit=Windows unit tests" "net=Windows tests against the local hosts" \
  "e2e=End-to-end scenarios"
if [ -n "$native_status" ]; then
  /usr/bin/python3 "$root/scripts/test-summary.py" "$native_build" \
    "$native_build/ctest-results.xml" "native=Native tests (sanitizers)" "fuzz=Fuzzers"
fi
[ $status -eq 0 ] || exit $status
exit "${native_status:-0}"
