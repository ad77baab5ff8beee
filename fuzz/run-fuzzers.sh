#!/usr/bin/env bash
# Coverage-guided fuzzing of the parsers of outside input with libFuzzer.
#
#   fuzz/run-fuzzers.sh [SECONDS] [TARGET...]
#
# Installs clang and its runtime libraries when they are missing, configures
# build-fuzz/ with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# (-DKESTRO_FUZZ=ON), builds the fuzz programs and runs each TARGET (default:
# all) for SECONDS seconds (default 60), one after another. Each run starts
# from the committed seeds (fuzz/corpus/TARGET) and from what earlier runs
# found (build-fuzz/fuzz-corpus/TARGET). A failing input is written to
# build-fuzz/fuzz-artifacts/TARGET/; copy it to fuzz/regressions/TARGET/ once
# the fault is fixed. Prints libFuzzer's final figures per target and exits
# non-zero when any target failed.
#
# Environment: JOBS (build jobs, default 2), FUZZ_BUILD_DIR (default build-fuzz).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$top/build-fuzz}
seconds=${1:-60}
if [ $# -gt 0 ]; then shift; fi

all_targets=(conf_read conf_rewrite rpc_frame eth_file wlan_files service_states tessel_output
             json_login json_config json_programs json_robot json_network json_services)
if [ $# -gt 0 ]; then targets=("$@"); else targets=("${all_targets[@]}"); fi

# clang with the libFuzzer and sanitizer runtimes; the normal build does not
# need them.
"$top/scripts/install-deps.sh"
missing=()
for p in clang libclang-rt-14-dev; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -ne 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S "$top" -B "$build" -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTRO_FUZZ=ON -DKESTRO_SANITIZE=address,undefined \
  -DBUILD_TESTING=OFF >/dev/null
fuzz_programs=()
for t in "${targets[@]}"; do fuzz_programs+=("fuzz_$t"); done
cmake --build "$build" --target "${fuzz_programs[@]}" -j"${JOBS:-2}"

# Undefined behaviour counts as a failure; the temporary files of the
# targets go to memory when /dev/shm is there.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

summary=()
failed=0
for t in "${targets[@]}"; do
  corpus=$build/fuzz-corpus/$t
  artifacts=$build/fuzz-artifacts/$t
  log=$build/fuzz-logs/$t.log
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  echo "== $t: ${seconds}s"
  status=0
  "$build/bin/fuzz_$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "$top/fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  result=ok
  if [ "$status" -ne 0 ]; then
    result="FAILED (exit $status), see $log"
    failed=1
    grep -E 'ERROR:|check failed|runtime error|Test unit written' "$log" | head -5 || true
  fi
  summary+=("$(printf '%-15s execs %-9s exec/s %-6s cov %-5s ft %-6s %s' \
    "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$result")")
  echo "   $last"
done

echo
echo "Fuzzing summary (${seconds}s per target):"
printf '%s\n' "${summary[@]}"
exit $failed
