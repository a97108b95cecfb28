#!/usr/bin/env bash
# Makes the two dictation cues from scratch with sox: two short soft notes each, rising for the
# start of a recording, falling for its end. 16-bit PCM WAV, which QSoundEffect plays at once.
set -euo pipefail
cd "$(dirname "$0")"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

note() { # frequency seconds output
  local octave release
  octave="$(awk "BEGIN { print $1 * 2 }")"
  release="$(awk "BEGIN { print $2 * 0.7 }")"
  # A sine with a quieter octave above it, a quick attack and a gentle release.
  sox -n -r 48000 -e floating-point -b 32 -c 2 "$tmp/pair.wav" synth "$2" sine "$1" sine "$octave"
  sox "$tmp/pair.wav" -e floating-point -b 32 -c 1 "$3" remix 1v0.6,2v0.15 fade q 0.004 "$2" "$release"
}

note 659.25 0.075 "$tmp/low.wav"
note 880.00 0.110 "$tmp/high.wav"
sox "$tmp/low.wav" "$tmp/high.wav" -b 16 recording-start.wav gain -n -6

note 880.00 0.075 "$tmp/high.wav"
note 659.25 0.110 "$tmp/low.wav"
sox "$tmp/high.wav" "$tmp/low.wav" -b 16 recording-stop.wav gain -n -6
