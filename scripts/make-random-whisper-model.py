#!/usr/bin/env python3
"""Writes a Whisper model file in the published ggml layout with random f16 weights of a real
model's dimensions (tiny.en, base.en, small.en, ...), for speed and memory figures that need a
file of the real size read by the real code paths.

The weights are scaled as a trained network's are, roughly: linear layers N(0, 1/in), unit
norms, zero biases. The token embedding is small beside the rest of the residual stream: the
logits are read through the same (tied) embedding, and a large one makes every token predict
itself, so that greedy decoding repeats one token; small, beside a large positional embedding,
it walks through varied tokens. The end-of-text
row is scaled so that a window ends after a few dozen tokens, and the timestamp and other special
rows are damped so that plain text wins. The vocabulary is GPT-2's byte-level one (the test
data's ranks file) and the mel filters are the Slaney filters every Whisper model carries.

    scripts/make-random-whisper-model.py MODEL OUT.bin [--seed N] [--eot-scale S]

Uses the standard library only.
"""

import argparse
import array
import base64
import math
import os
import random
import struct
import sys

SHAPES = {
    # name: (state, heads, layers, mels, vocabulary)
    "tiny.en": (384, 6, 4, 80, 51864),
    "base.en": (512, 8, 6, 80, 51864),
    "small.en": (768, 12, 12, 80, 51864),
    "medium.en": (1024, 16, 24, 80, 51864),
}
AUDIO_CTX = 1500
TEXT_CTX = 448
SAMPLE_RATE = 16000
N_FFT = 400


def slaney_mel_filters(mels):
    """The Slaney-style mel filterbank (area-normalised triangles), [mels][n_fft/2 + 1]."""
    bins = N_FFT // 2 + 1
    f_sp = 200.0 / 3
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = math.log(6.4) / 27.0

    def hz_to_mel(f):
        return f / f_sp if f < min_log_hz else min_log_mel + math.log(f / min_log_hz) / logstep

    def mel_to_hz(m):
        return f_sp * m if m < min_log_mel else min_log_hz * math.exp(logstep * (m - min_log_mel))

    top = hz_to_mel(SAMPLE_RATE / 2)
    points = [mel_to_hz(top * i / (mels + 1)) for i in range(mels + 2)]
    fft_hz = [SAMPLE_RATE / 2 * i / (bins - 1) for i in range(bins)]
    filters = []
    for m in range(mels):
        lower, centre, upper = points[m], points[m + 1], points[m + 2]
        norm = 2.0 / (upper - lower)
        row = []
        for f in fft_hz:
            rising = (f - lower) / (centre - lower)
            falling = (upper - f) / (upper - centre)
            row.append(max(0.0, min(rising, falling)) * norm)
        filters.append(row)
    return filters


class Weights:
    """Random halves of a given deviation, drawn from a pool per deviation at random offsets:
    real-size tensors in seconds without numpy."""

    POOL = 1 << 20
    CHUNK = 4099

    def __init__(self, rng):
        self.rng = rng
        self.pools = {}

    def halves(self, count, std):
        pool = self.pools.get(std)
        if pool is None:
            pool = struct.pack("<%de" % self.POOL, *(self.rng.gauss(0.0, std) for _ in range(self.POOL)))
            self.pools[std] = pool
        out = bytearray()
        remaining = count
        while remaining > 0:
            n = min(self.CHUNK, remaining)
            start = self.rng.randrange(0, self.POOL - n)
            out += pool[2 * start : 2 * (start + n)]
            remaining -= n
        return out


def tensor_list(state, mels, layers, vocabulary):
    d = state
    out = []  # (name, PyTorch shape, half, deviation or constant)

    def norm(p):
        out.append((p + ".weight", [d], False, ("const", 1.0)))
        out.append((p + ".bias", [d], False, ("const", 0.0)))

    def linear(p, rows, cols, bias=True):
        out.append((p + ".weight", [rows, cols], True, ("gauss", 1.0 / math.sqrt(cols))))
        if bias:
            out.append((p + ".bias", [rows], False, ("const", 0.0)))

    def attention(p):
        linear(p + ".query", d, d)
        linear(p + ".key", d, d, bias=False)
        linear(p + ".value", d, d)
        linear(p + ".out", d, d)

    def mlp(p):
        linear(p + ".0", 4 * d, d)
        linear(p + ".2", d, 4 * d)

    out.append(("encoder.conv1.weight", [d, mels, 3], True, ("gauss", 1.0 / math.sqrt(3 * mels))))
    out.append(("encoder.conv1.bias", [d, 1], False, ("const", 0.0)))
    out.append(("encoder.conv2.weight", [d, d, 3], True, ("gauss", 1.0 / math.sqrt(3 * d))))
    out.append(("encoder.conv2.bias", [d, 1], False, ("const", 0.0)))
    out.append(("encoder.positional_embedding", [AUDIO_CTX, d], False, ("sinusoids", 0)))
    for i in range(layers):
        b = "encoder.blocks.%d" % i
        norm(b + ".attn_ln")
        attention(b + ".attn")
        norm(b + ".mlp_ln")
        mlp(b + ".mlp")
    norm("encoder.ln_post")
    out.append(("decoder.token_embedding.weight", [vocabulary, d], True, ("embedding", 0.1)))
    out.append(("decoder.positional_embedding", [TEXT_CTX, d], False, ("gauss", 2.0)))
    for i in range(layers):
        b = "decoder.blocks.%d" % i
        norm(b + ".attn_ln")
        attention(b + ".attn")
        norm(b + ".cross_attn_ln")
        attention(b + ".cross_attn")
        norm(b + ".mlp_ln")
        mlp(b + ".mlp")
    norm("decoder.ln")
    return out


def sinusoids(length, channels):
    increment = math.log(10000) / (channels // 2 - 1)
    values = []
    for t in range(length):
        row = [t * math.exp(-increment * i) for i in range(channels // 2)]
        values += [math.sin(x) for x in row] + [math.cos(x) for x in row]
    return values


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("model", choices=sorted(SHAPES))
    parser.add_argument("out")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--eot-scale", type=float, default=8.0,
                        help="size of the end-of-text row against a text row's (default 8)")
    parser.add_argument("--vocabulary", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                                              "tests", "whisper", "data", "gpt2-ranks.txt"),
                        help="GPT-2 ranks, one base64 token a line")
    args = parser.parse_args()

    state, heads, layers, mels, vocabulary = SHAPES[args.model]
    rng = random.Random(args.seed)
    weights = Weights(rng)
    with open(args.vocabulary, "rb") as f:
        tokens = [base64.b64decode(line.strip()) for line in f if line.strip()]
    eot = 50256 if vocabulary == 51864 else 50257
    tokens = tokens[:eot]

    part = args.out + ".part"
    with open(part, "wb") as out:
        out.write(struct.pack("<I", 0x67676D6C))
        out.write(struct.pack("<11i", vocabulary, AUDIO_CTX, state, heads, layers, TEXT_CTX, state, heads, layers,
                              mels, 1))
        filters = slaney_mel_filters(mels)
        out.write(struct.pack("<ii", mels, N_FFT // 2 + 1))
        out.write(array.array("f", [v for row in filters for v in row]).tobytes())
        out.write(struct.pack("<i", len(tokens)))
        for token in tokens:
            out.write(struct.pack("<i", len(token)))
            out.write(token)
        for name, shape, half, (kind, value) in tensor_list(state, mels, layers, vocabulary):
            count = math.prod(shape)
            encoded = name.encode()
            out.write(struct.pack("<iii", len(shape), len(encoded), 1 if half else 0))
            out.write(struct.pack("<%di" % len(shape), *reversed(shape)))
            out.write(encoded)
            if kind == "const":
                out.write(array.array("f", [value]) * count)
            elif kind == "sinusoids":
                out.write(array.array("f", sinusoids(shape[0], shape[1])).tobytes())
            elif kind == "gauss" and not half:
                out.write(array.array("f", (rng.gauss(0.0, value) for _ in range(count))).tobytes())
            elif kind == "gauss":
                out.write(weights.halves(count, value))
            else:  # the token embedding: text rows, then end-of-text, then the damped special rows
                row = shape[1]
                out.write(weights.halves(eot * row, value))
                out.write(weights.halves(row, value * args.eot_scale))
                out.write(weights.halves((shape[0] - eot - 1) * row, value * 0.5))
    os.replace(part, args.out)
    print("%s: %s, %.0f MB" % (args.out, args.model, os.path.getsize(args.out) / 1e6))


if __name__ == "__main__":
    sys.exit(main())
