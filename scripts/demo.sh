#!/usr/bin/env bash
# The main job, end to end: sets up what it needs, then installs the agent with
# Orvane.Setup.exe under Wine from local update hosts and updates it with Updater.exe
# (scripts/demo.py). Builds only what the demo runs: the setup program built with the demo's
# publisher key and that key's signing material, the stand-in agent, the service tool and the
# test CA with the tool that makes the prefix trust it. Each set-up step shows one line, and
# its whole output only when it fails; any failure ends the demo with a non-zero exit code.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVANE_BUILD_DIR:-$root/build}

# step TITLE COMMAND...: runs the command quietly; on failure shows its output and stops.
step() {
  local title=$1 output started=$SECONDS
  shift
  output=$(mktemp)
  printf '%s ... ' "$title"
  if "$@" >"$output" 2>&1 </dev/null; then
    echo "done ($((SECONDS - started)) s)"
    rm -f "$output"
  else
    echo "FAILED"
    cat "$output"
    rm -f "$output"
    exit 1
  fi
}

step "Installing the Debian packages" bash "$root/scripts/setup-deps.sh"
step "Building Orvane.Setup.signed.exe, its signing keys, the stand-in agent and the test tools into ${build#"$root"/}" \
  bash "$root/scripts/configure.sh" "$build" OrvaneSetupSigned test_signing test_agent svcctl \
  trust_ca test_pki
source "$root/scripts/wine-env.sh" "$build"
step "Preparing the Wine prefix (trusting the test CA)" orvane_wine_prefix_ready

/usr/bin/python3 "$root/scripts/demo.py" --build-dir "$build" </dev/null
