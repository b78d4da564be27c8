#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each target for a bounded time, one
# after the other.
#
#   bash scripts/fuzz.sh              30 s per target
#   bash scripts/fuzz.sh 600          a longer run: 10 minutes per target
#   TARNWICK_FUZZ_TARGETS="dialogue" bash scripts/fuzz.sh 60
#
# Targets: line_reader, login_text, reply, dialogue, config_text, proxy_header (binaries fuzz_<name>).
# Seeds come from fuzz/corpus/<name>/ (read only); inputs the fuzzer finds
# are kept in build/fuzz/corpus/<name>/ and grow from run to run; a crashing
# input is written to build/fuzz/artifacts/<name>/ and its report to
# build/fuzz/logs/<name>.log. Reproduce one with
#   build/fuzz/fuzz/fuzz_<name> build/fuzz/artifacts/<name>/crash-...
#
# Needs clang and libclang-rt-14-dev (Debian). Prints the executions run per
# target; exits non-zero when any target crashed, hung or failed to build.
set -uo pipefail

usage() { sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; }

case ${1:-} in -h|--help) usage; exit 0 ;; esac
SECS=${1:-30}
if ! [[ $SECS =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz.sh: seconds must be a positive integer, not '$SECS'" >&2
  exit 2
fi
ALL_TARGETS=(line_reader login_text reply dialogue config_text proxy_header)
read -r -a TARGETS <<<"${TARNWICK_FUZZ_TARGETS:-${ALL_TARGETS[*]}}"
for t in "${TARGETS[@]}"; do
  if [[ " ${ALL_TARGETS[*]} " != *" $t "* ]]; then
    echo "fuzz.sh: unknown target '$t' (targets: ${ALL_TARGETS[*]})" >&2
    exit 2
  fi
done

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd) || exit 2
cd "$ROOT" || exit 2
BUILD=build/fuzz

CXX_BIN=${TARNWICK_FUZZ_CXX:-clang++}
CC_BIN=${TARNWICK_FUZZ_CC:-clang}
if ! command -v "$CXX_BIN" >/dev/null 2>&1; then
  echo "fuzz.sh: $CXX_BIN not found (install the Debian packages clang and libclang-rt-14-dev)" >&2
  exit 2
fi

mkdir -p "$BUILD"
echo "=== fuzz: configure and build ($("$CXX_BIN" --version | head -n 1))"
CC=$CC_BIN CXX=$CXX_BIN cmake -S . -B "$BUILD" -G Ninja -DTARNWICK_FUZZ=ON -DTARNWICK_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$BUILD/configure.log" 2>&1 ||
  { cat "$BUILD/configure.log"; echo "fuzz.sh: configure failed" >&2; exit 1; }
build_targets=()
for t in "${TARGETS[@]}"; do build_targets+=("fuzz_$t"); done
cmake --build "$BUILD" --target "${build_targets[@]}" ||
  { echo "fuzz.sh: build failed" >&2; exit 1; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:print_stacktrace=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

SUMMARY=()
FAILED=0
for t in "${TARGETS[@]}"; do
  bin=$BUILD/fuzz/fuzz_$t
  work=$BUILD/corpus/$t
  art=$BUILD/artifacts/$t
  log=$BUILD/logs/$t.log
  mkdir -p "$work" "$art" "$(dirname "$log")"
  args=(-max_total_time="$SECS" -timeout=30 -rss_limit_mb=4096 -max_len=4096
        -print_final_stats=1 -artifact_prefix="$art/")
  [ "$t" = dialogue ] && args+=(-dict=fuzz/dialogue.dict)
  echo
  echo "=== fuzz: $t for $SECS s"
  # One fuzzer process at a time; the outer limit only guards against a
  # fuzzer that cannot stop.
  before=$(find "$art" -type f | sort)
  timeout --kill-after=10 $((SECS + 300)) "$bin" "${args[@]}" "$work" "fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  if [ $rc -eq 0 ]; then
    result=ok
  else
    FAILED=1
    result="FAILED (exit $rc)"
    echo "--- end of $log:"
    tail -n 60 "$log"
    comm -13 <(echo "$before") <(find "$art" -type f | sort) | sed 's|^|--- input: |'
  fi
  line=$(printf '%-12s %12s executions %8s/s  %s' "$t" "${execs:-?}" "${rate:-?}" "$result")
  echo "=== fuzz: $line"
  SUMMARY+=("$line")
done

echo
echo "=== fuzz summary ($SECS s per target)"
for line in "${SUMMARY[@]}"; do echo "  $line"; done
exit "$FAILED"
