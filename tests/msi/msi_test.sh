#!/usr/bin/env bash
# Usage: msi_test.sh [BUILD]   (BUILD: the build folder, default build)
#
# The Windows Installer package end to end under Wine's msiexec, in a Wine
# prefix of its own, from the files that BUILD/windows installs: the package
# is made twice with the same bytes; the daemon, its custom action DLL and
# the package are signed with a throwaway certificate and verified; then
# the signed package is installed (the service registered as the install
# verb registers it, not started without a token), a token is written, the
# service starts and answers /api/health, a build with a higher version
# upgrades it (token, core folder, config.json and log kept, the service
# running again), an older build is refused, a removal for an upgrade keeps
# config.json, START_SERVICE=1 starts the service when the token is there, a
# build of the same version from another commit replaces the installed one,
# and the uninstall takes the service, its event-log source, the files and
# config.json away.
#
# Run it in a network namespace of its own (scripts/netns-run.sh): it starts
# the daemon on 127.0.0.1:15555. Each step prints one line; a failed one says
# what it found, and the script stops there with exit status 1.
#
# Where Wine's msiexec is not Windows': it writes the service's image path
# unquoted (the package's QuoteImagePath action sets it as the verb does);
# its RemoveExistingProducts removes the old version as a plain uninstall
# (see the upgrade step); it logs no launch-condition message in a silent
# install (see the downgrade step); it undoes much less of a failed install
# than Windows does, so no step here relies on a rollback; and every Wine
# process, the service too, runs in session 1.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=$(cd "${1:-build}" && pwd) || exit 1
win=$build/windows
source scripts/wine-env.sh || exit 1
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="

step=""
begin() { step=$1; }
ok() { echo "ok: $step"; }
fail() {
  echo "FAILED: $step: $*" >&2
  exit 1
}

for f in quorvel-daemon.exe quorvel-installer-actions.dll; do
  [ -f "$win/$f" ] || { echo "msi_test: $win/$f is missing; build the windows preset first" >&2; exit 1; }
done
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$win/CMakeCache.txt")
IFS=. read -r major minor patch <<<"$version"
newer=$major.$minor.$((patch + 1))
commit=$(git rev-parse --verify HEAD 2>/dev/null || echo unknown)
epoch=$(git log -1 --format=%ct 2>/dev/null || echo 1781000000)

work=$build/msi-test
export WINEPREFIX=$work/prefix
"$WINESERVER" -k 2>/dev/null
rm -rf "$work"
mkdir -p "$work"
# The certificate's key lives only as long as the test, and only its owner
# may read it.
trap '"$WINESERVER" -k 2>/dev/null; rm -f "$work"/*.pem "$work"/*.pfx "$work"/pass' EXIT

# --- The package, twice -----------------------------------------------------
begin "the same files give the same package"
cmake --install "$win" --strip --prefix "$work/stage" >/dev/null || fail "cmake --install $win failed"
cp "$win/quorvel-installer-actions.dll" "$work/"
mkdir "$work/stage-copy"
cp "$work/stage"/* "$work/stage-copy/"
touch -d '2001-02-03 04:05:06' "$work/stage-copy"/*  # other file times: the package takes the commit's
scripts/msi.sh "$work/stage" "$work/quorvel-installer-actions.dll" "$version" "$commit" "$epoch" "$work/one.msi" ||
  fail "scripts/msi.sh failed"
sleep 1  # another second on the clock, which the package must not show
scripts/msi.sh "$work/stage-copy" "$work/quorvel-installer-actions.dll" "$version" "$commit" "$epoch" "$work/two.msi" ||
  fail "scripts/msi.sh failed the second time"
cmp -s "$work/one.msi" "$work/two.msi" ||
  fail "two packages of the same files differ: $(cmp "$work/one.msi" "$work/two.msi" 2>&1);" \
       "summaries: $(msiinfo suminfo "$work/one.msi" | tr '\n' ' ') / $(msiinfo suminfo "$work/two.msi" | tr '\n' ' ')"
ok

# --- Signing ----------------------------------------------------------------
begin "the daemon, the actions and the package are signed and verify"
(umask 077
 head -c 24 /dev/urandom | base64 > "$work/pass"
 openssl req -x509 -newkey rsa:2048 -noenc -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
   -subj "/CN=Quorvel test signing" -addext extendedKeyUsage=codeSigning 2>"$work/openssl.log" &&
 openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/test.pfx" \
   -passout "file:$work/pass" 2>>"$work/openssl.log") || fail "openssl: $(cat "$work/openssl.log")"
scripts/sign.sh "$work/test.pfx" "$work/pass" "$epoch" "$work/stage/quorvel-daemon.exe" \
  "$work/quorvel-installer-actions.dll" || fail "scripts/sign.sh failed on the executable and the DLL"
scripts/msi.sh "$work/stage" "$work/quorvel-installer-actions.dll" "$version" "$commit" "$epoch" "$work/v1.msi" ||
  fail "scripts/msi.sh failed on the signed files"
scripts/sign.sh "$work/test.pfx" "$work/pass" "$epoch" "$work/v1.msi" || fail "scripts/sign.sh failed on the package"
for f in "$work/stage/quorvel-daemon.exe" "$work/quorvel-installer-actions.dll" "$work/v1.msi"; do
  osslsigncode verify -CAfile "$work/cert.pem" -in "$f" > "$work/verify.log" 2>&1 ||
    fail "osslsigncode verify $(basename "$f"): $(grep -iE 'error|fail|no signature' "$work/verify.log" | head -3 | tr '\n' ' ')"
done
# The higher version from the same signed files.
scripts/msi.sh "$work/stage" "$work/quorvel-installer-actions.dll" "$newer" "$commit" "$epoch" "$work/v2.msi" &&
  scripts/sign.sh "$work/test.pfx" "$work/pass" "$epoch" "$work/v2.msi" || fail "the package of version $newer"
# The same version from another commit.
scripts/msi.sh "$work/stage" "$work/quorvel-installer-actions.dll" "$newer" "other-$commit" "$epoch" "$work/v2b.msi" ||
  fail "the package of version $newer from another commit"
rm -f "$work"/*.pem "$work"/*.pfx "$work/pass"
ok

# --- Wine -------------------------------------------------------------------
scripts/wine-prefix.sh "$WINEPREFIX" "$build/wine/template" || exit 1
# A persistent wineserver keeps services.exe alive between the commands.
"$WINESERVER" -p
w() { "$WINE" "$@" 2>>"$work/wine-stderr.log"; }
winpath() { local p=${1//\//\\}; echo "Z:$p"; }
dir=$WINEPREFIX/drive_c/Program\ Files/Quorvel\ VPN
windir='C:\Program Files\Quorvel VPN'
service_key='HKLM\System\CurrentControlSet\Services\QuorvelVPNDaemon'
source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\QuorvelVPNDaemon'
mapfile -t files < <(ls "$work/stage")

# The registration as `reg query` shows it, carriage returns dropped.
registration() { { w reg query "$service_key" /s; w reg query "$source_key" /s; } | tr -d '\r'; }
# The uninstall key of the product of the package MSI.
product_key() {
  echo "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$(msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductCode" { print $2 }')"
}
# The service's state number from `sc query` (1 stopped, 4 running), or
# "none" when there is no such service.
state() {
  local out
  out=$(w sc query QuorvelVPNDaemon | tr -d '\r') || { echo none; return; }
  sed -n 's/^ *STATE *: *\([0-9]*\).*/\1/p' <<<"$out"
}
health_header=$work/health-header
# GET /api/health with the token (read from a file, never on the command
# line); prints the status and body.
health() { curl -s -m 5 -H "@$health_header" -w ' %{http_code}' http://127.0.0.1:15555/api/health 2>/dev/null; }
wait_health() {
  local i got
  for ((i = 0; i < 120; i++)); do
    got=$(health)
    [ "$got" = '{"http":true,"service":true}'$'\n'' 200' ] && return 0
    sleep 0.5
  done
  echo "${got:-no answer}"
  return 1
}
msiexec() {  # LOG ARGS...: msiexec with a verbose log; returns its exit status
  local log=$1
  shift
  w msiexec "$@" /qn /l*v "$(winpath "$log")"
}

# The registration that the install verb writes, from the executable at the
# path the package uses, as the reference; then taken away again.
begin "the install verb's registration, as the reference"
w sc query QuorvelVPNDaemon >/dev/null 2>&1 && fail "a service QuorvelVPNDaemon exists in a fresh prefix"
mkdir -p "$dir"
cp "$work/stage/quorvel-daemon.exe" "$dir/"
w "$windir\\quorvel-daemon.exe" install || fail "quorvel-daemon.exe install exited $?: $(tail -2 "$work/wine-stderr.log")"
registration > "$work/verb.reg"
grep -q 'QuorvelVPNDaemon' "$work/verb.reg" || fail "reg query shows no registration after the verb: $(cat "$work/verb.reg")"
w "$windir\\quorvel-daemon.exe" uninstall || fail "quorvel-daemon.exe uninstall exited $?"
rm -rf "$dir"
[ "$(state)" = none ] || fail "the service stayed after the uninstall verb"
ok

begin "install (START_SERVICE=1, no token): files, empty xray folder, service registered, not started"
msiexec "$work/install.log" /i "$(winpath "$work/v1.msi")" START_SERVICE=1 ||
  fail "msiexec /i exited $?: $(grep -E 'Return value 3|rror' "$work/install.log" | head -3 | tr '\n' ' ')"
for f in "${files[@]}"; do
  cmp -s "$work/stage/$f" "$dir/$f" || fail "$windir\\$f is not the release's: $(ls -l "$dir/$f" 2>&1)"
done
[ -d "$dir/xray" ] || fail "no xray folder in $windir"
[ -z "$(ls -A "$dir/xray")" ] || fail "the xray folder is not empty: $(ls -A "$dir/xray")"
# A service started without a token stops at once, but leaves its reason
# in its log.
[ "$(state)" = 1 ] || fail "the service's state is $(state), not 1 (stopped)"
[ -e "$dir/quorvel-daemon.log" ] && fail "the service was started without a token: $(tail -1 "$dir/quorvel-daemon.log")"
ok

begin "the service is registered as the install verb registers it"
registration > "$work/msi.reg"
diff "$work/verb.reg" "$work/msi.reg" > "$work/reg.diff" ||
  fail "the package's registration differs from the verb's (< verb, > package): $(grep '^[<>]' "$work/reg.diff" | tr '\n' ';')"
ok

begin "a token is written, as the client's installer does"
token=$(head -c 32 /dev/urandom | base64)
(umask 077 && printf '%s\n' "$token" > "$dir/token" && printf 'X-Token: %s\n' "$token" > "$health_header")
ok

begin "the service starts and /api/health answers"
w sc start QuorvelVPNDaemon >/dev/null || fail "sc start exited $?"
got=$(wait_health) || fail "/api/health answered '$got'; the service's state is $(state); log: $(tail -3 "$dir/quorvel-daemon.log" 2>&1)"
ok

begin "upgrade to $newer: registered, token, core and log kept, files replaced, running again"
printf 'stand-in core' > "$dir/xray/xray.exe"
printf '{"stand-in":"credentials"}' > "$dir/xray/config.json"
echo "changed after the install" > "$dir/SECURITY.md"
log_head=$(head -1 "$dir/quorvel-daemon.log")
msiexec "$work/upgrade.log" /i "$(winpath "$work/v2.msi")" ||
  fail "msiexec /i of $newer exited $?: $(grep -E 'Return value 3|rror' "$work/upgrade.log" | head -3 | tr '\n' ' ')"
registration > "$work/upgrade.reg"
diff "$work/verb.reg" "$work/upgrade.reg" > "$work/reg.diff" ||
  fail "after the upgrade the registration differs from the verb's: $(grep '^[<>]' "$work/reg.diff" | tr '\n' ';')"
[ "$(cat "$dir/token" 2>&1)" = "$token" ] || fail "the token is not kept: $(ls -l "$dir/token" 2>&1)"
[ "$(cat "$dir/xray/xray.exe" 2>&1)" = "stand-in core" ] || fail "xray\\xray.exe is not kept: $(ls -A "$dir/xray" 2>&1)"
[ "$(head -1 "$dir/quorvel-daemon.log" 2>&1)" = "$log_head" ] || fail "the log is not kept: $(head -1 "$dir/quorvel-daemon.log" 2>&1)"
cmp -s "$work/stage/SECURITY.md" "$dir/SECURITY.md" || fail "SECURITY.md was not replaced: $(head -1 "$dir/SECURITY.md")"
got=$(wait_health) || fail "after the upgrade /api/health answered '$got'; the service's state is $(state)"
# xray\config.json is not checked here: Wine's RemoveExistingProducts runs
# the old version's removal as a plain uninstall ("msiexec /i {product}
# REMOVE=ALL", without UPGRADINGPRODUCTCODE), so the old version deletes it
# as on an uninstall, where Windows keeps it. The step after next runs that
# removal with the property Windows sets.
ok

begin "an older version is refused with its message, and the newer one stays"
msiexec "$work/downgrade.log" /i "$(winpath "$work/v1.msi")"
rc=$?
# Wine's exit status is the Windows one modulo 256.
[ $rc = $((1603 % 256)) ] || fail "msiexec /i of $version over $newer exited $rc, not 1603 (ERROR_INSTALL_FAILURE) modulo 256"
grep -q "^Property(S): WIX_DOWNGRADE_DETECTED = {" "$work/downgrade.log" ||
  fail "the downgrade was refused for another reason: $(grep -E 'Return value [03]' "$work/downgrade.log" | head -3 | tr '\n' ' ')"
# Windows writes the condition's message to the log; Wine's msiexec shows
# it only in a user interface, so here it is read from the package.
msiinfo export "$work/v1.msi" LaunchCondition | grep -q $'^NOT WIX_DOWNGRADE_DETECTED\tA newer version of Quorvel VPN Daemon is already installed' ||
  fail "the package's downgrade condition has no message: $(msiinfo export "$work/v1.msi" LaunchCondition | tail -n +4)"
got=$(wait_health) || fail "after the refused downgrade /api/health answered '$got'"
ok

begin "a removal for an upgrade (UPGRADINGPRODUCTCODE set, as Windows does) keeps config.json"
printf '{"stand-in":"credentials"}' > "$dir/xray/config.json"
msiexec "$work/remove-for-upgrade.log" /x "$(winpath "$work/v2.msi")" UPGRADINGPRODUCTCODE="{00000000-0000-0000-0000-000000000001}" ||
  fail "msiexec /x with UPGRADINGPRODUCTCODE exited $?"
[ "$(state)" = none ] || fail "the service is still there, state $(state)"
[ -f "$dir/xray/config.json" ] || fail "xray\\config.json is gone"
ok

begin "install with START_SERVICE=1 and a token: the service starts"
msiexec "$work/reinstall.log" /i "$(winpath "$work/v2.msi")" START_SERVICE=1 || fail "msiexec /i exited $?"
got=$(wait_health) || fail "/api/health answered '$got'; the service's state is $(state)"
ok

begin "the same version from another commit replaces the installed one"
w reg query "$(product_key "$work/v2.msi")" >/dev/null 2>&1 || fail "$newer is not registered as installed: no $(product_key "$work/v2.msi")"
msiexec "$work/same-version.log" /i "$(winpath "$work/v2b.msi")" || fail "msiexec /i exited $?"
w reg query "$(product_key "$work/v2.msi")" >/dev/null 2>&1 && fail "the first build of $newer is still registered beside the second"
w reg query "$(product_key "$work/v2b.msi")" >/dev/null 2>&1 || fail "the second build of $newer is not registered"
got=$(wait_health) || fail "/api/health answered '$got'; the service's state is $(state)"
ok

begin "uninstall: service, event-log source, files and config.json gone; token, log and core stay"
msiexec "$work/uninstall.log" /x "$(winpath "$work/v2b.msi")" || fail "msiexec /x exited $?"
[ "$(state)" = none ] || fail "the service is still there, state $(state)"
w reg query "$service_key" >/dev/null 2>&1 && fail "the service's key is still there"
w reg query "$source_key" >/dev/null 2>&1 && fail "the event-log source is still there: $(w reg query "$source_key" | tr -d '\r' | tr '\n' ' ')"
for f in "${files[@]}"; do [ -e "$dir/$f" ] && fail "$windir\\$f is still there"; done
[ -e "$dir/xray/config.json" ] && fail "xray\\config.json is still there"
[ "$(ls -A "$dir/xray" 2>&1)" = xray.exe ] || fail "the xray folder holds '$(ls -A "$dir/xray" 2>&1)', not the core alone"
[ -f "$dir/token" ] && [ -f "$dir/quorvel-daemon.log" ] || fail "the token or the log went: $(ls -A "$dir" 2>&1)"
health >/dev/null && fail "/api/health still answers"
ok
