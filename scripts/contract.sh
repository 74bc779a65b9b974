#!/usr/bin/env bash
# Lints docs/openapi.yaml, then runs the contract test: the real daemon
# under Wine, every reply checked against that document, and the example
# client (examples/) run against the same daemon. Needs a Windows build
# (scripts/build.sh windows); exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/npm-deps.sh
# The Node that scripts/npm-deps.sh brought, where the one on PATH is too old.
export PATH=$(pwd)/node_modules/.bin:$PATH
source scripts/wine-env.sh
build=${QUORVEL_BUILD:-build}
export QUORVEL_WINDOWS_BUILD=$(pwd)/$build/windows
source scripts/trusted-dir.sh
# The daemon refuses to run a core, or reg, from a folder that another
# account could change, up to the root; the daemon's tree must pass that
# wherever the build lies (CI may clone it under /tmp): under the build
# when it passes, else under $HOME/.cache.
work=$(pwd)/$build/contract
mkdir -p "$work"
why=$(untrusted_ancestor "$work")
if [ -n "$why" ]; then
  alt=${HOME:?}/.cache/quorvel-contract/$(realpath "$work" | sha1sum | cut -c1-12)
  mkdir -p "$alt"
  chmod o-w "$HOME/.cache" "$HOME/.cache/quorvel-contract" "$alt"
  alt_why=$(untrusted_ancestor "$alt")
  [ -z "$alt_why" ] || { echo "contract: no folder for the daemon's tree that only its owner may change: $why; and $alt_why" >&2; exit 1; }
  work=$alt
fi
export QUORVEL_CONTRACT_WORK=$work
for f in quorvel-daemon.exe helpers/fake_xray.exe helpers/recorder.exe examples/quorvel-client.exe; do
  [ -f "$QUORVEL_WINDOWS_BUILD/$f" ] || { echo "contract: $QUORVEL_WINDOWS_BUILD/$f missing; run scripts/build.sh windows" >&2; exit 1; }
done
# Redocly's banner about Node versions is left out of the output.
lint_status=0
lint=$(node_modules/.bin/redocly lint control --format=stylish 2>&1) || lint_status=$?
grep -v '[║╔╚]' <<<"$lint" | grep . || true
[ $lint_status -eq 0 ] || { echo "contract: docs/openapi.yaml fails the lint" >&2; exit 1; }
# In a network namespace of its own, as the end-to-end drivers: port 15555 is fixed.
# QUORVEL_CONTRACT_JUNIT names a file for a JUnit report besides (scripts/test.sh counts it).
reporters=(--test-reporter=spec --test-reporter-destination=stdout)
[ -z "${QUORVEL_CONTRACT_JUNIT:-}" ] ||
  reporters+=(--test-reporter=junit "--test-reporter-destination=$QUORVEL_CONTRACT_JUNIT")
scripts/netns-run.sh node --test "${reporters[@]}" tests/contract/
