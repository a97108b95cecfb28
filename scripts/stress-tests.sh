#!/usr/bin/env bash
# Runs the test executables that drive real X clients (the X11 suite, with the tray and
# application tests), the application shell's tests, the end-to-end dictations and the Wayland
# suites (a headless compositor with the desktop portal; GNOME's and KDE Plasma's own compositor
# and portal backend) ROUNDS times while stress-ng keeps every
# core and the disk busy, as a shared CI machine can be. A developer's tool, not part of CI.
# Usage: scripts/stress-tests.sh [ROUNDS]   (default 5; the build folder is $QUILL_BUILD_DIR or build,
# and $QUILL_TEST_JOBS tests run at once, 2 by default)
set -euo pipefail
cd "$(dirname "$0")/.."

rounds="${1:-5}"
build_dir="${QUILL_BUILD_DIR:-build}"
labels=(x11 app e2e wayland portal gnome kde)
jobs="${QUILL_TEST_JOBS:-2}"

if ! command -v stress-ng >/dev/null 2>&1; then
  echo "Installing stress-ng (a developer's tool: not in scripts/install-deps.sh)…"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y --no-install-recommends stress-ng
fi
if [ ! -f "$build_dir/CTestTestfile.cmake" ]; then
  echo "No build in $build_dir: build it with the tests first (./quill test)." >&2
  exit 1
fi

stress-ng --cpu "$(nproc)" --io 2 --timeout 0 --quiet &
stress_pid=$!
trap 'kill "$stress_pid" 2>/dev/null || true; wait "$stress_pid" 2>/dev/null || true' EXIT
# Let the load build up before the first round.
sleep 5

declare -A passed failed
log_dir="$build_dir/stress-logs"
mkdir -p "$log_dir"
for label in "${labels[@]}"; do
  passed[$label]=0
  failed[$label]=0
done
for round in $(seq 1 "$rounds"); do
  for label in "${labels[@]}"; do
    log="$log_dir/test_$label-round$round.log"
    if ctest --test-dir "$build_dir" -L "^$label\$" --output-on-failure --parallel "$jobs" --timeout 600 >"$log" 2>&1; then
      passed[$label]=$((passed[$label] + 1))
      echo "round $round: test_$label passed"
    else
      failed[$label]=$((failed[$label] + 1))
      echo "round $round: test_$label FAILED:"
      grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|Subprocess|Exception)' "$log" | sed 's/^/    /' || true
      echo "    (log: $log)"
    fi
  done
done

echo "Under stress-ng --cpu $(nproc) --io 2, $rounds rounds:"
status=0
for label in "${labels[@]}"; do
  echo "test_$label: ${passed[$label]} passed, ${failed[$label]} failed"
  [ "${failed[$label]}" -eq 0 ] || status=1
done
exit "$status"
