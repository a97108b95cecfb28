#!/usr/bin/env bash
# Builds everything with AddressSanitizer (leak checks included) and UndefinedBehaviorSanitizer,
# then runs every test, so that a change can be checked for memory faults with one command.
# The first report ends the process that made it, so a test whose process (test executable,
# application, helper) reports anything fails.
# Usage: scripts/sanitize-tests.sh [CTEST ARGUMENTS…]   e.g. -L dictation, -R StreamingTest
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

ctest --test-dir "$build_dir" --output-on-failure --parallel "$test_jobs" --timeout 900 "$@"
