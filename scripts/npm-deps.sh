#!/usr/bin/env bash
# Installs the npm packages pinned in package-lock.json (the API
# description's linter and the contract test's validator) into
# ./node_modules with `npm ci`, unless that folder already holds exactly
# that lock file's packages. Node and npm themselves come from Debian.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v npm >/dev/null; then
  echo "Installing: nodejs npm" >&2
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nodejs npm >&2
fi
# npm ci writes node_modules/.package-lock.json; it matches the lock file
# as long as nothing was added or changed since.
if [ -f node_modules/.package-lock.json ] &&
   node -e 'const a=require("./package-lock.json").packages, b=require("./node_modules/.package-lock.json").packages;
            delete a[""]; process.exit(JSON.stringify(a)===JSON.stringify(b)?0:1)' 2>/dev/null; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error >&2
