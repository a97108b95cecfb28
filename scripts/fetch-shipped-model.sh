#!/usr/bin/env bash
# Fetches the tiny English model the application ships into the build's resources, unless a
# verified copy is there. Skipped on CI; a failure prints one line and never fails the build.
# The address and checksum repeat the catalogue's tiny.en entry (src/whisper/ModelCatalogue.cpp).
set -uo pipefail

url="https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-tiny.en.bin"
sha256="921e4cf8686fdd993dcd081a5da5b6c365bfde1162e72b08d75ac75289920b1f"

build_dir="${1:?usage: $0 <build folder>}"
folder="$build_dir/resources/WhisperKitModels/openai_whisper-tiny.en"
target="$folder/ggml-model.bin"

[ "${CI:-}" = "true" ] && exit 0

verified() { [ -f "$1" ] && echo "$sha256  $1" | sha256sum --check --status 2>/dev/null; }

verified "$target" && exit 0
if ! mkdir -p "$folder"; then
  echo "Shipped tiny model not fetched: cannot create $folder"
  exit 0
fi
partial="$folder/.ggml-model.bin.part"
if curl --fail --silent --show-error --location --proto '=https' --proto-redir '=https' \
      --connect-timeout 5 --max-time 600 --output "$partial" "$url" 2>"$partial.log" \
   && verified "$partial"; then
  mv -f "$partial" "$target"
  rm -f "$partial.log"
else
  reason="$(head -n 1 "$partial.log" 2>/dev/null)"
  [ -n "$reason" ] || reason="its checksum does not match"
  rm -f "$partial" "$partial.log"
  echo "Shipped tiny model not fetched ($reason); the build goes on without it"
fi
exit 0
