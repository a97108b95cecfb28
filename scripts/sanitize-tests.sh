#!/usr/bin/env bash
# Builds everything with AddressSanitizer (leak checks included) and UndefinedBehaviorSanitizer,
# then runs every test suite, so that a change can be checked for memory faults with one command.
# The first report ends the process that made it, so a test whose process (test executable,
# application, helper) reports anything fails.
#
# Usage: scripts/sanitize-tests.sh [CTEST ARGUMENTS…]
#   Without arguments every suite runs, one after another, and a table at the end says per suite
#   "clean" or which tests failed. With arguments (e.g. -L dictation, -R StreamingTest) one ctest
#   run takes them instead.
#   The end-to-end suite (e2e) needs root: it gives the application a network namespace of its
#   own. Run as another user, it skips.
# Reading a failure: the test's output (printed, and in <build>/Testing/Temporary/LastTest.log)
# holds the report: "ERROR: AddressSanitizer" (a memory fault), "runtime error:" (undefined
# behaviour), or "ERROR: LeakSanitizer" with the stack of each leaked allocation. "Direct leak" is
# what nothing pointed to at the exit: start there; "Indirect leak" is what only leaked objects held.
# A coroutine frame that leaks is one that was still waiting when the test ended: make the test wait
# for what it started. Suppress only leaks inside system libraries or objects meant to live as long as
# the process, in tests/sanitizers/lsan.supp, each with a comment saying why.
#
#   QUILL_SANITIZE_BUILD_DIR  the build folder (build-asan by default; never shared with ./quill)
#   QUILL_BUILD_JOBS          compile jobs ($(nproc) by default)
#   QUILL_TEST_JOBS           tests run at once (2 by default: the sanitizers slow the timed ones)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

build_dir="${QUILL_SANITIZE_BUILD_DIR:-build-asan}"
build_dir="${build_dir%/}"
build_jobs="${QUILL_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}"
test_jobs="${QUILL_TEST_JOBS:-2}"
supp="$root/tests/sanitizers"

./scripts/install-deps.sh test
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Debug -DQUILL_WERROR=ON -DQUILL_BUILD_TESTS=ON \
  -DQUILL_SANITIZE=address,undefined "${launcher[@]}" >/dev/null
cmake --build "$build_dir" --parallel "$build_jobs"
./scripts/fetch-shipped-model.sh "$build_dir"

# Every process the tests start inherits these: the application, its context helper and the
# test helpers report as the test executables do. Only leaks in system libraries and the
# application's objects that live as long as the process are suppressed (lsan.supp says which).
export ASAN_OPTIONS="detect_leaks=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="suppressions=$supp/ubsan.supp:print_stacktrace=1:halt_on_error=1"

run_ctest() {
  ctest --test-dir "$build_dir" --output-on-failure --parallel "$test_jobs" --timeout 900 "$@"
}

if [ $# -gt 0 ]; then
  run_ctest "$@"
  exit
fi

# One suite per test folder (its label); the tests without one (the scripts' own) last.
mapfile -t suites < <(ctest --test-dir "$build_dir" --print-labels | sed -n 's/^  *//p' | sort)
labelled="^($(IFS='|'; echo "${suites[*]}"))\$"
results=()
status=0
for suite in "${suites[@]}" scripts; do
  if [ "$suite" = scripts ]; then
    selection=(-LE "$labelled")
  else
    selection=(-L "^$suite\$")
  fi
  echo "=== $suite"
  if run_ctest "${selection[@]}"; then
    results+=("$suite: clean")
  else
    status=1
    failed="$(sed 's/^[0-9]*://' "$build_dir/Testing/Temporary/LastTestsFailed.log" 2>/dev/null | tr '\n' ' ')"
    results+=("$suite: FAILED ${failed:-(see above)}")
  fi
done

echo
echo "Sanitizer run, per suite (a failed test's report is in its output above and in"
echo "$build_dir/Testing/Temporary/LastTest.log of its suite's run):"
printf '  %s\n' "${results[@]}"
exit "$status"
