#!/usr/bin/env bash
# `quill-whisper bench` on each kernel path, for several builds taken in turn (A B A B) so that
# they share the machine's conditions, under stress-ng on a given number of cores (0: none).
# Each row carries the 1-minute load and the runnable threads (/proc/loadavg) before and after.
# stress-ng stops by itself (--timeout) even if this script is killed.
#
# usage: under-load.sh CORES ROUNDS QUILL_WHISPER... [-- bench options]
#   e.g. under-load.sh 4 2 old/quill-whisper new/quill-whisper -- --model tiny --model base
# QUILL_WHISPER_PATHS overrides the kernel paths (default "avx512 avx2 sse2", those the
# processor can't run are skipped by the tool's refusal). QUILL_WHISPER_BENCH_TIMEOUT bounds each
# tool's run in seconds (default 900): a build that spins against the stress can take far longer.
set -euo pipefail
cores=$1
rounds=$2
shift 2
tools=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  tools+=("$1")
  shift
done
[ $# -gt 0 ] && shift
options=("$@")
[ ${#options[@]} -gt 0 ] || options=(--model tiny --model base)

stress=""
if [ "$cores" -gt 0 ]; then
  command -v stress-ng >/dev/null || { echo "stress-ng is not installed" >&2; exit 2; }
  stress-ng --cpu "$cores" --timeout 3600s --quiet &
  stress=$!
  trap 'kill "$stress" 2>/dev/null || true' EXIT
  sleep 3
fi
load() { cut -d' ' -f1,4 /proc/loadavg; }
for round in $(seq "$rounds"); do
  for path in ${QUILL_WHISPER_PATHS:-avx512 avx2 sse2}; do
    for tool in "${tools[@]}"; do
      before=$(load)
      rows=$(QUILL_WHISPER_KERNELS=$path timeout "${QUILL_WHISPER_BENCH_TIMEOUT:-900}" "$tool" bench "${options[@]}" 2>&1 \
        | grep -E '^[a-z0-9-]+\.en |^large|refused' || echo "no figures: stopped or failed")
      after=$(load)
      while read -r row; do
        [ -n "$row" ] && echo "stress $cores, round $round, $path, $tool, load [$before -> $after]: $row"
      done <<< "$rows"
    done
  done
done
