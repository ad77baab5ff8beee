#!/usr/bin/env bash
# Builds everything and runs the tests (unit and end-to-end) with CTest.
#   scripts/test.sh [normal]             normal build in build/, every test
#   scripts/test.sh asan [ARGS...]       AddressSanitizer + UndefinedBehaviorSanitizer
#                                        build in build-asan/, every test
#   scripts/test.sh tsan [ARGS...]       ThreadSanitizer build in build-tsan/, the
#                                        threaded tests only (see threaded_tests below)
#   scripts/test.sh tsan all [ARGS...]   ThreadSanitizer build, every test
# ARGS go to ctest, for example -R ScriptRunner to narrow a run further.
# A sanitizer report fails the test in which it occurs. The suppression files
# in fuzz/sanitizers/ name reports inside Qt and cpprestsdk only.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-normal}
if [ $# -gt 0 ]; then shift; fi
supp=$top/fuzz/sanitizers

# The test programs whose code runs on several threads: log facility and
# signal handler, robot client library, RPC server and callod, dispatcher and
# access control, robot objects with the drive watchdog, program runner,
# network runners, service scripts, and the end-to-end tests (HTTP listener
# threads against the main thread).
threaded_tests="daemons_tests zor_kestro_api2_tests zor_kestro_rpc_tests platform_client_e2e_tests
  callod_tests callod_process_tests varnod_base_tests varnod_access_tests varnod_http_tests
  varnod_app_tests varnod_robot_tests varnod_programs_tests network_tests varnod_services_tests"
threaded_pattern='_e2e$'

# ccache keys on paths relative to the tree, so that a build folder of the
# same depth (packaging_build_deb_script's) reuses this build's objects.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top}

subset=""
case "$mode" in
  normal)
    export BUILD_DIR=${BUILD_DIR:-$top/build} ;;
  asan)
    export BUILD_DIR=$top/build-asan CMAKE_ARGS="-DKESTRO_SANITIZE=address,undefined"
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
    export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$supp/lsan.supp:print_suppressions=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp} ;;
  tsan)
    export BUILD_DIR=$top/build-tsan CMAKE_ARGS="-DKESTRO_SANITIZE=thread"
    export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$supp/tsan.supp:halt_on_error=0:second_deadlock_stack=1:ignore_noninstrumented_modules=1}
    subset=threaded
    if [ "${1:-}" = all ]; then subset=""; shift; fi ;;
  *)
    echo "usage: $0 [normal|asan|tsan [all]] [ctest arguments]" >&2; exit 2 ;;
esac
"$top/scripts/build.sh"
cd "$BUILD_DIR"

selection=()
if [ "$subset" = threaded ]; then
  # Test numbers of the threaded programs, from the commands ctest would run.
  numbers=$(ctest -N -V | awk -v names=" $(tr -s ' \n' ' ' <<<"$threaded_tests") " -v pattern="$threaded_pattern" '
    /^[0-9]+: Test command: / {
      number = $1; sub(":", "", number)
      program = $4; sub(".*/", "", program)
      if (index(names, " " program " ") || program ~ pattern) printf ",%s", number
    }')
  if [ -z "$numbers" ]; then
    echo "test.sh: none of the threaded test programs is built" >&2
    exit 1
  fi
  # The bad-input suite (hundreds of connections, 1 GB bodies) is about
  # memory and hostile clients, not thread order; under ThreadSanitizer the
  # daemon sometimes ended in the sanitizer's own lock bookkeeping (exit 66)
  # while it held those connections. It runs in the normal and asan modes.
  selection=(-I ",,$numbers" -E '^BadInput\.')
fi
ctest --output-on-failure -j"$(nproc)" --timeout 300 "${selection[@]}" "$@"
