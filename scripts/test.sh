#!/usr/bin/env bash
# Builds everything and runs every test: the portable unit tests natively
# under ASan/UBSan, the HTTP layer's tests also under ThreadSanitizer, the
# Windows tests under Wine, the end-to-end drivers against the real
# quorvel-daemon.exe under Wine, and every fuzz target on its seeds.
# Ends with one line over all of it, "N passed, N failed, N skipped", and
# exits non-zero when anything failed or could not run.
#
# It builds the ci-* presets (warnings as errors) into ${QUORVEL_BUILD:-build}/ci
# and tests those builds.
#
# Each part is a step, run by one of the functions below, which shows its
# output as it comes, keeps it in $results/NAME.log and adds what it ran to
# the counts:
#   step NAME CMD...            one check: passed when CMD exits 0
#   xml_step NAME FILE CMD...   CMD writes a JUnit or GoogleTest XML report
#                               to FILE; every test case in it counts
#   ctest_step NAME ARGS...     ctest ARGS..., every ctest case counts; one
#                               that runs a whole GoogleTest binary (win_tests,
#                               an end-to-end driver) counts as the GoogleTest
#                               cases of the report that binary writes
#   gtest_step NAME BINARY ARGS...  a GoogleTest binary, every case counts
# A step whose command exits non-zero counts at least one failure, whatever
# its report says, so a crash, a build error or an empty selection is never
# read as a pass. A new part is one more line with one of these.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh || exit 1
# A missing Wine program ends the run here, with one line naming it.
source scripts/wine-env.sh || exit 1
build=${QUORVEL_BUILD:-build}
ci=$build/ci
results=$build/test-results
rm -rf "$results"
mkdir -p "$results"
results=$(cd "$results" && pwd)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

passed=0 failed=0 skipped=0
summary() { echo "$passed passed, $failed failed, $skipped skipped"; }

# tally NAME STATUS PASSED FAILED SKIPPED
tally() {
  local name=$1 rc=$2 p=$3 f=$4 s=$5
  [ "$rc" -eq 0 ] || [ "$f" -gt 0 ] || f=1
  passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
  echo "== $name: $p passed, $f failed, $s skipped (exit status $rc)"
}

# run_logged NAME CMD...: runs CMD with its output on the terminal and in
# $results/NAME.log; returns CMD's exit status.
run_logged() {
  local log=$results/${1//[^A-Za-z0-9_.-]/_}.log
  shift
  "$@" 2>&1 | tee "$log"
  return "${PIPESTATUS[0]}"
}

step() {
  local name=$1 rc=0
  shift
  run_logged "$name" "$@" || rc=$?
  if [ $rc -eq 0 ]; then tally "$name" 0 1 0 0; else tally "$name" $rc 0 1 0; fi
}

# count_xml FILE: "passed failed skipped" over the <testcase> elements of a
# JUnit (ctest, node) or GoogleTest report; "0 0 0" when there is none.
count_xml() {
  [ -s "$1" ] || { echo "0 0 0"; return; }
  awk 'BEGIN { RS = "<testcase[ >]"; p = f = s = 0 }
       NR > 1 {
         if ($0 ~ /<failure|<error[ >]/) f++
         else if ($0 ~ /status="(notrun|disabled)"|result="skipped"|<skipped/) s++
         else p++
       }
       END { print p, f, s }' "$1"
}

xml_step() {
  local name=$1 xml=$2 rc=0
  shift 2
  rm -f "$xml"
  run_logged "$name" "$@" || rc=$?
  tally "$name" $rc $(count_xml "$xml")
}

# count_ctest JUNIT DIR: "passed failed skipped" over ctest's JUnit report,
# where a case that left a GoogleTest report DIR/CASE.xml counts the cases
# in it instead of once, with one failure more when ctest saw the case fail
# and its report shows none (a crash after the report, a leak, a timeout).
count_ctest() {
  local junit=$1 dir=$2 p=0 f=0 s=0 name status cp cf cs
  while read -r status name; do
    cp=0 cf=0 cs=0
    [ -f "$dir/$name.xml" ] && read -r cp cf cs < <(count_xml "$dir/$name.xml")
    if [ $((cp + cf + cs)) -eq 0 ]; then
      case $status in run) cp=1 ;; notrun|disabled) cs=1 ;; *) cf=1 ;; esac
    elif [ "$status" = fail ] && [ "$cf" -eq 0 ]; then
      cf=1
    fi
    p=$((p + cp)) f=$((f + cf)) s=$((s + cs))
  done < <([ -s "$junit" ] && awk 'match($0, /<testcase name="[^"]*"/) {
             name = substr($0, RSTART + 16, RLENGTH - 17)
             match($0, / status="[a-z]*"/); print substr($0, RSTART + 9, RLENGTH - 10), name
           }' "$junit")
  echo "$p $f $s"
}

# ctest_step NAME ARGS...: GTEST_OUTPUT has every GoogleTest binary that ctest
# runs whole write its report as $results/NAME.gtest/BINARY.xml (the unit
# tests, one ctest case per GoogleTest case, write none: tests/CMakeLists.txt).
ctest_step() {
  local name=$1 safe=${1//[^A-Za-z0-9_.-]/_} rc=0
  local xml=$results/$safe.xml reports=$results/$safe.gtest
  shift
  rm -rf "$xml" "$reports"
  mkdir -p "$reports"
  run_logged "$name" env GTEST_OUTPUT="xml:$reports/" ctest --output-junit "$xml" "$@" || rc=$?
  tally "$name" $rc $(count_ctest "$xml" "$reports")
}

gtest_step() {
  local name=$1 xml=$results/${1//[^A-Za-z0-9_.-]/_}.xml binary=$2
  shift 2
  xml_step "$name" "$xml" "$binary" --gtest_output="xml:$xml" "$@"
}

# The builds are not counted as tests; one that fails ends the run, as a failure.
for preset in windows native tsan; do
  if ! run_logged "build $preset" scripts/build.sh --ci "$preset"; then
    tally "build $preset" 1 0 1 0
    summary
    exit 1
  fi
done

ctest_step "windows" --preset ci-windows --test-dir "$ci/windows"
ctest_step "native" --preset ci-native --test-dir "$ci/native"
# The HTTP layer's tests under ThreadSanitizer, which stops them at the
# first race it sees (exit status 66). Beast's long names overflow clang
# 14's symbolizer (frames then read <null>); demangle=0 added to
# TSAN_OPTIONS, with the output piped through c++filt, gives whole stacks.
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
  gtest_step "tsan http_tests" "$ci/tsan/tests/http_tests"
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
  gtest_step "tsan log_queue_tests" "$ci/tsan/tests/log_queue_tests"
# The end-to-end drivers one at a time: each runs Wine processes and its
# own daemon, and two at once on two cores only make their timing worse.
ctest_step "e2e" --preset ci-e2e --test-dir "$ci/native"
step "msi" scripts/netns-run.sh tests/msi/msi_test.sh "$ci"
# The API description's lint and contract test, and the example client;
# every node test case counts, from its JUnit report.
xml_step "contract" "$results/contract.xml" \
  env QUORVEL_BUILD="$ci" QUORVEL_CONTRACT_JUNIT="$results/contract.xml" scripts/contract.sh

# Every fuzz target for a few seconds, its seed corpus replayed first: an
# input that once broke something breaks the run again. Each target counts
# once, from the line fuzz.sh prints for it.
fuzz_rc=0
run_logged "fuzz" scripts/fuzz.sh --seeds-only 5 || fuzz_rc=$?
tally "fuzz" $fuzz_rc \
  "$(grep -cE '^fuzz [a-z_]+: .*no finding$' "$results/fuzz.log")" \
  "$(grep -cE '^fuzz [a-z_]+: FINDING|^fuzz: no target' "$results/fuzz.log")" 0

summary
[ "$failed" -eq 0 ]
