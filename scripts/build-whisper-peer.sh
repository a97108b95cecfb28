#!/usr/bin/env bash
# Builds whisper.cpp, the yardstick of `whisper_bench --peer`, from its public source at a pinned
# commit into a folder outside the tree. Run by hand only; CI never builds or runs it.
#
#   scripts/build-whisper-peer.sh [DEST]    (default DEST: ~/.cache/quill/whisper-peer)
#
# WHISPER_PEER_SOURCE may name a local clone or mirror instead of the public repository.
# WHISPER_PEER_JOBS sets the build's parallel jobs (default 3).
# Afterwards DEST/build/bin holds whisper-cli and whisper-bench.
set -euo pipefail

readonly commit=233fe1fc9b48a09e361d3594520838ca266537fe
readonly source=${WHISPER_PEER_SOURCE:-https://github.com/ggml-org/whisper.cpp.git}
readonly jobs=${WHISPER_PEER_JOBS:-3}
dest=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/quill/whisper-peer}

here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
case "$dest/" in
"$here"/*) echo "build-whisper-peer: $dest is inside the source tree; choose a folder outside it" >&2; exit 2 ;;
esac

if [[ ! -d $dest/src/.git ]]; then
    git clone --no-checkout "$source" "$dest/src"
fi
git -C "$dest/src" cat-file -e "$commit^{commit}" 2>/dev/null || git -C "$dest/src" fetch origin "$commit"
git -C "$dest/src" -c advice.detachedHead=false checkout --force "$commit"

# Its default CPU backend, as a user builds it: native instructions, no BLAS, no GPU.
cmake -S "$dest/src" -B "$dest/build" -DCMAKE_BUILD_TYPE=Release \
    -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_EXAMPLES=ON -DBUILD_SHARED_LIBS=OFF
cmake --build "$dest/build" --parallel "$jobs" --target whisper-cli whisper-bench
echo "whisper.cpp $commit built: $dest/build/bin/whisper-cli"
