#!/usr/bin/env bash
# Signs a package for programs built with package keys (ORVANE_PACKAGE_PUBLIC_KEY): writes
# PACKAGE.zip.sig, the DER-encoded ECDSA signature of the archive's SHA-256 made with the
# publisher's private key. Publish it beside the package, on the hosts that serve the package.
# Usage: scripts/sign-package.sh KEY.pem PACKAGE.zip
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 KEY.pem PACKAGE.zip" >&2
  exit 2
fi
openssl dgst -sha256 -sign "$1" -out "$2.sig" "$2"
