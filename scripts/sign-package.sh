#!/usr/bin/env bash
# Signs a package for programs built with package keys (ORVANE_PACKAGE_PUBLIC_KEY): writes its
# release statement PACKAGE.zip.release beside it (the package's file name, size and SHA-256, the
# release sequence, the expiry when given, and the ECDSA P-256 signature of all that made with
# the publisher's private key) and prints its path. Publish it beside the package, on the hosts
# that serve the package, before the link.
#   SEQUENCE  a whole number from 0 to 18446744073709551615; a machine never installs a release
#             with a lower sequence than one it installed (e.g. the date, 20261213, or a counter)
#   EXPIRES   optional, UTC, as YYYY-MM-DDThh:mm:ssZ: after it every run refuses the release
#             ("Release information expired"), so sign again before then
# The package's file name must be the last segment of its link (printable ASCII, no blanks).
set -euo pipefail

usage() {
  [ $# -eq 0 ] || echo "sign-package.sh: $*" >&2
  echo "usage: $0 KEY.pem PACKAGE.zip SEQUENCE [EXPIRES]" >&2
  echo "  SEQUENCE: 0 to 18446744073709551615; EXPIRES: YYYY-MM-DDThh:mm:ssZ (UTC)" >&2
  exit 2
}

[ $# -eq 3 ] || [ $# -eq 4 ] || usage
key=$1 package=$2 sequence=$3 expires=${4-}

[ -f "$key" ] || usage "no key file: $key"
[ -f "$package" ] || usage "no package file: $package"
openssl pkey -in "$key" -noout -text 2>/dev/null | grep -q "ASN1 OID: prime256v1" ||
  usage "not an ECDSA P-256 private key: $key"

# A decimal number without a needless leading zero that fits 64 bits.
[[ $sequence =~ ^(0|[1-9][0-9]{0,19})$ ]] || usage "not a sequence number: $sequence"
if [ ${#sequence} -eq 20 ] && [[ $sequence > 18446744073709551615 ]]; then
  usage "sequence above 18446744073709551615: $sequence"
fi

if [ $# -eq 4 ]; then
  [[ $expires =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$ ]] ||
    usage "EXPIRES is not YYYY-MM-DDThh:mm:ssZ: $expires"
  # A real moment from 1970 on, written the one way the program reads it.
  seconds=$(date -u -d "$expires" +%s 2>/dev/null) || usage "not a real date and time: $expires"
  [ "$(date -u -d "@$seconds" +%Y-%m-%dT%H:%M:%SZ)" = "$expires" ] && [ "$seconds" -ge 0 ] ||
    usage "not a real date and time: $expires"
fi

name=$(basename -- "$package")
LC_ALL=C
[[ ${#name} -le 255 && $name =~ ^[!-~]+$ && $name != *[\\?#]* ]] ||
  usage "the package's file name must be 1 to 255 printable ASCII characters without blanks, \\, ? or #: $name"

size=$(wc -c <"$package")
size=${size//[[:space:]]/}
[ "$size" -gt 0 ] || usage "empty package: $package"
sha256=$(sha256sum -b -- "$package" | cut -c1-64)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
{
  printf 'orvane-release 1\n'
  printf 'package: %s\n' "$name"
  printf 'size: %s\n' "$size"
  printf 'sha256: %s\n' "$sha256"
  printf 'sequence: %s\n' "$sequence"
  [ -z "$expires" ] || printf 'expires: %s\n' "$expires"
} >"$work/statement"
openssl dgst -sha256 -sign "$key" -out "$work/signature.der" "$work/statement"
printf 'signature: %s\n' "$(od -An -v -tx1 "$work/signature.der" | tr -d ' \n')" >>"$work/statement"

out="$package.release"
cp -- "$work/statement" "$out.tmp"
mv -f -- "$out.tmp" "$out"
echo "$out"
