#!/usr/bin/env bash
# Soak run of the load tests: the stress suite (tests/stress) with counts
# far beyond those of the regular test run, which only show each property
# in a short time, then the program applying settings over and over while
# it carries traffic (ProgramApplyTest.ApplySoak: 1,000 applies while a
# client opens 200 sessions/s and 300 relays stream; nothing refused,
# reset or lost, threads, descriptors and memory flat). Run it before a
# release or after changing the engine or the apply.
#
#   bash scripts/soak.sh                  linux-release, the full counts
#   bash scripts/soak.sh linux-asan       under a sanitizer (smaller counts)
#   TARNWICK_STRESS_SESSIONS=250000 bash scripts/soak.sh
#
# Presets: linux-release (100,000 sequential sessions, 5,000 replacements
# per churn worker, i.e. 2 x 21,000 sessions with 1,000 open at once),
# linux-asan (20,000 and 1,000), linux-tsan (4,000 and 250).
# TARNWICK_STRESS_SESSIONS and TARNWICK_STRESS_CHURN override the counts;
# TARNWICK_SOAK_FILTER picks tests (a GoogleTest filter, default Stress.*).
# TARNWICK_APPLY_SOAK_APPLIES, _RELAYS and _RATE set the apply soak's
# counts (1,000, 300, 200; fewer applies under a sanitizer); 0 applies
# skips it.
#
# Builds only the test programs these need, runs them without the
# per-test time limit of ctest, prints its figures (descriptors, threads,
# resident memory before and after) and exits non-zero on any failure.
set -uo pipefail

usage() { sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; }

PRESET=${1:-linux-release}
case $PRESET in
  -h|--help) usage; exit 0 ;;
  linux-release) sessions=100000 churn=5000 applies=1000 ;;
  linux-asan)    sessions=20000  churn=1000 applies=200 ;;
  linux-tsan)    sessions=4000   churn=250  applies=100 ;;
  *) echo "soak.sh: unknown preset '$PRESET' (linux-release, linux-asan, linux-tsan)" >&2; exit 2 ;;
esac
export TARNWICK_STRESS_SESSIONS=${TARNWICK_STRESS_SESSIONS:-$sessions}
export TARNWICK_STRESS_CHURN=${TARNWICK_STRESS_CHURN:-$churn}
export TARNWICK_STRESS_BUDGET_S=0   # every session, however long it takes

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd) || exit 2
cd "$ROOT" || exit 2

cmake --preset "$PRESET" >/dev/null || { echo "soak.sh: configuring $PRESET failed" >&2; exit 1; }
cmake --build --preset "$PRESET" --target stress_tests control_tests ||
  { echo "soak.sh: building failed" >&2; exit 1; }

# The same sanitizer settings as the regular test run.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:print_stacktrace=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

echo "soak ($PRESET): $TARNWICK_STRESS_SESSIONS sequential sessions, $TARNWICK_STRESS_CHURN replacements per churn worker"
start=$SECONDS
"build/$PRESET/tests/stress/stress_tests" --gtest_filter="${TARNWICK_SOAK_FILTER:-Stress.*}"
rc=$?
echo "soak ($PRESET): stress suite exit $rc after $(( SECONDS - start )) s"

export TARNWICK_APPLY_SOAK_APPLIES=${TARNWICK_APPLY_SOAK_APPLIES:-$applies}
if [ "$TARNWICK_APPLY_SOAK_APPLIES" != 0 ]; then
  start=$SECONDS
  echo "soak ($PRESET): $TARNWICK_APPLY_SOAK_APPLIES applies under traffic"
  "build/$PRESET/tests/control/control_tests" --gtest_filter=ProgramApplyTest.ApplySoak
  arc=$?
  echo "soak ($PRESET): apply soak exit $arc after $(( SECONDS - start )) s"
  [ "$rc" = 0 ] && rc=$arc
fi
exit "$rc"
