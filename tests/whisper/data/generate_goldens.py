#!/usr/bin/python3
"""Writes the two fixture model files and their float64 goldens for the engine tests.

Run with Debian's interpreter (python3-torch, python3-numpy):
    /usr/bin/python3 tests/whisper/data/generate_goldens.py

The vocabulary is gpt2-ranks.txt beside it (the English GPT-2 ranks, OpenAI's, MIT licence: a line
of base64 per rank).
Outputs: fixture-80.bin / fixture-128.bin (the published model-file layout, f16 weights) and
golden-80.bin / golden-128.bin (named arrays, see write_arrays).
"""
import argparse
import base64
import math
import os
import struct

import numpy as np
import torch
import torch.nn.functional as F

torch.set_default_dtype(torch.float64)
torch.set_num_threads(1)  # small products: threads only contend

SAMPLE_RATE = 16000
N_FFT = 400
HOP = 160
WINDOW_FRAMES = 3000
SAMPLE_LEN = 224
GAP = 1e-3

NON_SPEECH_SYMBOLS = list('"#()*+/:;<=>@[\\]^_`{|}~「」『』') + (
    "<< >> <<< >>> -- --- -( -[ (' (\" (( )) ((( ))) [[ ]] {{ }} ♪♪ ♪♪♪".split())
NON_SPEECH_MISC = list("♩♪♫♬♭♮♯")


def read_ranks(path):
    with open(path, "rb") as f:
        return [base64.b64decode(line.strip()) for line in f if line.strip()]


def bpe(piece, ranks):
    """Byte-pair encoding of one pre-tokenised piece: merge the lowest-ranked adjacent pair."""
    parts = [bytes([b]) for b in piece]
    while len(parts) > 1:
        best, best_rank = None, None
        for i in range(len(parts) - 1):
            r = ranks.get(parts[i] + parts[i + 1])
            if r is not None and (best_rank is None or r < best_rank):
                best, best_rank = i, r
        if best is None:
            break
        parts[best:best + 2] = [parts[best] + parts[best + 1]]
    return [ranks[p] for p in parts]


def non_speech_tokens(ranks):
    # Every symbol here is a single piece for the pre-tokeniser (punctuation, optionally after
    # one space), so BPE over the whole string is its encoding.
    enc = lambda s: bpe(s.encode("utf-8"), ranks)
    result = {enc(" -")[0], enc(" '")[0]}
    for symbol in NON_SPEECH_SYMBOLS + NON_SPEECH_MISC:
        for tokens in (enc(symbol), enc(" " + symbol)):
            if len(tokens) == 1 or symbol in NON_SPEECH_MISC:
                result.add(tokens[0])
    return sorted(result)


class Specials:
    def __init__(self, n_vocab):
        multilingual = n_vocab >= 51865
        self.eot = 50257 if multilingual else 50256
        self.sot = self.eot + 1
        self.first_language = self.sot + 1
        self.translate = 50359 if multilingual else 50357
        self.transcribe = self.translate + 1
        self.startoflm = self.translate + 2
        self.startofprev = self.translate + 3
        self.nospeech = self.translate + 4
        self.notimestamps = self.translate + 5
        self.timestamp_begin = self.translate + 6
        self.initial = [self.sot, self.first_language, self.transcribe] if multilingual else [self.sot]


# ---------------------------------------------------------------------------------------------
# Mel filters (Slaney scale and area normalisation), computed here: the published filter file
# is not reachable. Model files carry their filters; the goldens use the stored f32 values.

def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    f_sp = 200.0 / 3
    mels = f / f_sp
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(f >= min_log_hz, min_log_mel + np.log(np.maximum(f, 1e-10) / min_log_hz) / logstep, mels)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    f_sp = 200.0 / 3
    freqs = f_sp * m
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), freqs)


def mel_filters(n_mels):
    fft_freqs = np.linspace(0, SAMPLE_RATE / 2, N_FFT // 2 + 1)
    mel_f = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(SAMPLE_RATE / 2), n_mels + 2))
    fdiff = np.diff(mel_f)
    ramps = mel_f[:, None] - fft_freqs[None, :]
    weights = np.zeros((n_mels, len(fft_freqs)))
    for i in range(n_mels):
        lower = -ramps[i] / fdiff[i]
        upper = ramps[i + 2] / fdiff[i + 1]
        weights[i] = np.maximum(0, np.minimum(lower, upper))
    weights *= (2.0 / (mel_f[2:n_mels + 2] - mel_f[:n_mels]))[:, None]
    return weights.astype(np.float32)


def log_mel(audio, filters):
    """audio followed by 30 s of zeros; returns [n_mels, (len + 480000) // 160]."""
    x = torch.cat([torch.from_numpy(audio.astype(np.float64)), torch.zeros(30 * SAMPLE_RATE)])
    window = torch.hann_window(N_FFT, periodic=True, dtype=torch.float64)
    stft = torch.stft(x, N_FFT, HOP, window=window, center=True, pad_mode="reflect", return_complex=True)
    power = stft[:, :-1].abs() ** 2
    mel = torch.from_numpy(filters.astype(np.float64)) @ power
    log_spec = torch.clamp(mel, min=1e-10).log10()
    log_spec = torch.maximum(log_spec, log_spec.max() - 8.0)
    return (log_spec + 4.0) / 4.0


# ---------------------------------------------------------------------------------------------
# The model, in float64 from f16-rounded weights.

def layer_norm(x, w, name):
    return F.layer_norm(x, (x.shape[-1],), w[name + ".weight"], w[name + ".bias"], eps=1e-5)


def linear(x, w, name, bias=True):
    y = x @ w[name + ".weight"].T
    return y + w[name + ".bias"] if bias else y


def project(x, w, prefix):
    return linear(x, w, prefix + ".key", bias=False), linear(x, w, prefix + ".value")


def attention(x, k, v, w, prefix, n_head, first_query=None):
    """Attention of x's queries over keys k and values v; with first_query, query i (at position
    first_query + i) sees keys 0 … first_query + i only."""
    q = linear(x, w, prefix + ".query")
    n, d = q.shape
    dh = d // n_head
    out = torch.empty(n, d)
    for h in range(n_head):
        s = slice(h * dh, (h + 1) * dh)
        scores = (q[:, s] @ k[:, s].T) / math.sqrt(dh)
        if first_query is not None:
            mask = torch.triu(torch.ones(n, k.shape[0], dtype=torch.bool), diagonal=first_query + 1)
            scores = scores.masked_fill(mask, float("-inf"))
        out[:, s] = torch.softmax(scores, dim=-1) @ v[:, s]
    return linear(out, w, prefix + ".out")


def mlp(x, w, prefix):
    return linear(F.gelu(linear(x, w, prefix + ".mlp.0")), w, prefix + ".mlp.2")


def encode(mel, w, hp, n_ctx):
    x = mel[:, :2 * n_ctx].unsqueeze(0)
    x = F.gelu(F.conv1d(x, w["encoder.conv1.weight"], w["encoder.conv1.bias"].reshape(-1), padding=1))
    x = F.gelu(F.conv1d(x, w["encoder.conv2.weight"], w["encoder.conv2.bias"].reshape(-1), stride=2, padding=1))
    x = x[0].T + w["encoder.positional_embedding"][:n_ctx]
    for i in range(hp["n_audio_layer"]):
        p = f"encoder.blocks.{i}"
        h = layer_norm(x, w, p + ".attn_ln")
        x = x + attention(h, *project(h, w, p + ".attn"), w, p + ".attn", hp["n_audio_head"])
        x = x + mlp(layer_norm(x, w, p + ".mlp_ln"), w, p)
    return layer_norm(x, w, "encoder.ln_post")


class TextDecoder:
    """The decoder over one encoded window, keys and values kept as positions are added."""

    def __init__(self, audio, w, hp):
        self.w, self.hp = w, hp
        self.layers = [f"decoder.blocks.{i}" for i in range(hp["n_text_layer"])]
        self.cross = [project(audio, w, p + ".cross_attn") for p in self.layers]
        self.keys = [torch.empty(0, hp["n_text_state"]) for _ in self.layers]
        self.values = [torch.empty(0, hp["n_text_state"]) for _ in self.layers]

    def run(self, tokens):
        """Appends tokens; returns the logits of each of their positions."""
        w, hp = self.w, self.hp
        offset = self.keys[0].shape[0]
        x = w["decoder.token_embedding.weight"][tokens] + w["decoder.positional_embedding"][offset:offset + len(tokens)]
        for i, p in enumerate(self.layers):
            h = layer_norm(x, w, p + ".attn_ln")
            k, v = project(h, w, p + ".attn")
            self.keys[i] = torch.cat([self.keys[i], k])
            self.values[i] = torch.cat([self.values[i], v])
            x = x + attention(h, self.keys[i], self.values[i], w, p + ".attn", hp["n_text_head"], offset)
            x = x + attention(layer_norm(x, w, p + ".cross_attn_ln"), *self.cross[i], w, p + ".cross_attn",
                              hp["n_text_head"])
            x = x + mlp(layer_norm(x, w, p + ".mlp_ln"), w, p)
        return layer_norm(x, w, "decoder.ln") @ w["decoder.token_embedding.weight"].T


class Ambiguous(Exception):
    pass


def check_gap(logits):
    top = torch.topk(logits, 2).values
    if not torch.isfinite(top[1]) or top[0] - top[1] < GAP:
        raise Ambiguous()


def greedy(audio, w, hp, sp, suppress, timestamps, keep_logits=0, keep_initial=False):
    """Greedy decoding of one window; returns (sampled tokens, the first keep_logits rows of
    logits: those of each step, after those of the initial positions before the last when
    keep_initial)."""
    initial = list(sp.initial) + ([] if timestamps else [sp.notimestamps])
    tokens = list(initial)
    kept = []
    decoder = TextDecoder(audio, w, hp)
    for step in range(SAMPLE_LEN):
        if step == 0:
            all_logits = decoder.run(tokens)
            if keep_initial:
                kept.extend(all_logits[:-1])
            logits = all_logits[-1].clone()
        else:
            logits = decoder.run(tokens[-1:])[0].clone()
        if len(kept) < keep_logits:
            kept.append(logits.clone())
        if step == 0:
            logits[220] = float("-inf")
            logits[sp.eot] = float("-inf")
        logits[suppress] = float("-inf")
        if timestamps:
            apply_timestamp_rules(logits, tokens[len(initial):], sp, step == 0)
        check_gap(logits)
        token = int(torch.argmax(logits))
        tokens.append(token)
        if token == sp.eot:
            break
    return tokens[len(initial):], kept[:keep_logits]


def apply_timestamp_rules(logits, sampled, sp, first):
    tb = sp.timestamp_begin
    logits[sp.notimestamps] = float("-inf")
    last_ts = len(sampled) >= 1 and sampled[-1] >= tb
    penultimate_ts = len(sampled) < 2 or sampled[-2] >= tb
    if last_ts:
        if penultimate_ts:
            logits[tb:] = float("-inf")
        else:
            logits[:sp.eot] = float("-inf")
    stamps = [t for t in sampled if t >= tb]
    if stamps:
        last = stamps[-1] if (last_ts and not penultimate_ts) else stamps[-1] + 1
        logits[tb:last] = float("-inf")
    if first:
        logits[:tb] = float("-inf")
        logits[tb + 50 + 1:] = float("-inf")  # the first timestamp is at most 1.00 s
    logprobs = torch.log_softmax(logits, dim=-1)
    ts_logprob = torch.logsumexp(logprobs[tb:], dim=-1)
    text_max = logprobs[:tb].max()
    if torch.isfinite(ts_logprob) and torch.isfinite(text_max) and abs(ts_logprob - text_max) < GAP:
        raise Ambiguous()
    if ts_logprob > text_max:
        logits[:tb] = float("-inf")


# ---------------------------------------------------------------------------------------------
# Files.

def tensor_specs(hp):
    d, nm = hp["n_audio_state"], hp["n_mels"]
    specs = [("encoder.positional_embedding", (hp["n_audio_ctx"], d)),
             ("encoder.conv1.weight", (d, nm, 3)), ("encoder.conv1.bias", (d, 1)),
             ("encoder.conv2.weight", (d, d, 3)), ("encoder.conv2.bias", (d, 1))]

    def block(p, cross):
        out = []
        for a in ["attn"] + (["cross_attn"] if cross else []):
            out += [(f"{p}.{a}.query.weight", (d, d)), (f"{p}.{a}.query.bias", (d,)),
                    (f"{p}.{a}.key.weight", (d, d)),
                    (f"{p}.{a}.value.weight", (d, d)), (f"{p}.{a}.value.bias", (d,)),
                    (f"{p}.{a}.out.weight", (d, d)), (f"{p}.{a}.out.bias", (d,)),
                    (f"{p}.{a}_ln.weight", (d,)), (f"{p}.{a}_ln.bias", (d,))]
        out += [(f"{p}.mlp.0.weight", (4 * d, d)), (f"{p}.mlp.0.bias", (4 * d,)),
                (f"{p}.mlp.2.weight", (d, 4 * d)), (f"{p}.mlp.2.bias", (d,)),
                (f"{p}.mlp_ln.weight", (d,)), (f"{p}.mlp_ln.bias", (d,))]
        return out

    for i in range(hp["n_audio_layer"]):
        specs += block(f"encoder.blocks.{i}", False)
    specs += [("encoder.ln_post.weight", (d,)), ("encoder.ln_post.bias", (d,)),
              ("decoder.positional_embedding", (hp["n_text_ctx"], d)),
              ("decoder.token_embedding.weight", (hp["n_vocab"], d))]
    for i in range(hp["n_text_layer"]):
        specs += block(f"decoder.blocks.{i}", True)
    specs += [("decoder.ln.weight", (d,)), ("decoder.ln.bias", (d,))]
    return specs


def stored_as_f16(name, shape):
    return len(shape) >= 2 and "positional_embedding" not in name and not name.endswith("conv1.bias") \
        and not name.endswith("conv2.bias")


def random_weights(hp, rng):
    """Weights of std 0.02, the token embedding included (near 1.0 greedy decoding repeats one
    token forever). LayerNorm gains are of random sign, std 1: with the output projection tied to
    the token embedding, gains near one make every step echo the last token. The final norm's
    gains have std 8, so that the logits spread widely enough for greedy steps to be clear-cut."""
    w = {}
    for name, shape in tensor_specs(hp):
        std = 0.02
        if name.endswith("ln.weight") or name.endswith("ln_post.weight"):
            std = 8.0 if name == "decoder.ln.weight" else 1.0
        w[name] = rng.normal(0.0, std, size=shape).astype(np.float16)
    return w


HP_ORDER = ["n_vocab", "n_audio_ctx", "n_audio_state", "n_audio_head", "n_audio_layer", "n_text_ctx",
            "n_text_state", "n_text_head", "n_text_layer", "n_mels", "ftype"]


def write_model(path, hp, filters, vocab, w16):
    with open(path, "wb") as f:
        f.write(struct.pack("<I", 0x67676d6c))
        f.write(struct.pack("<11i", *[hp[k] for k in HP_ORDER]))
        f.write(struct.pack("<ii", filters.shape[0], filters.shape[1]))
        f.write(filters.astype("<f4").tobytes())
        f.write(struct.pack("<i", len(vocab)))
        for entry in vocab:
            f.write(struct.pack("<i", len(entry)) + entry)
        for name, shape in tensor_specs(hp):
            half = stored_as_f16(name, shape)
            data = w16[name].astype("<f2" if half else "<f4")
            encoded = name.encode()
            f.write(struct.pack("<iii", len(shape), len(encoded), 1 if half else 0))
            f.write(struct.pack(f"<{len(shape)}i", *reversed(shape)))
            f.write(encoded)
            f.write(data.tobytes())


def write_arrays(path, arrays):
    """magic "QWG1", u32 count, then per array: u32 name length, name, u32 type (0 f32, 1 i32),
    u32 rank, rank × u32 dims (row-major, slowest first), data little-endian."""
    with open(path, "wb") as f:
        f.write(b"QWG1" + struct.pack("<I", len(arrays)))
        for name, value in arrays:
            value = np.asarray(value)
            is_int = np.issubdtype(value.dtype, np.integer)
            data = value.astype("<i4" if is_int else "<f4")
            f.write(struct.pack("<I", len(name)) + name.encode())
            f.write(struct.pack("<II", 1 if is_int else 0, data.ndim))
            f.write(struct.pack(f"<{data.ndim}I", *data.shape))
            f.write(data.tobytes())


def chirp_with_noise():
    n = int(4.3 * SAMPLE_RATE)
    t = np.arange(n) / SAMPLE_RATE
    f0, f1, duration = 200.0, 4000.0, 4.3
    phase = 2 * np.pi * (f0 * t + (f1 - f0) / (2 * duration) * t * t)
    envelope = np.minimum(1.0, np.minimum(t, duration - t) / 0.05)
    noise = np.random.default_rng(2024).normal(0.0, 0.01, n)
    return (0.4 * envelope * np.sin(phase) + noise).astype(np.float32)


def build(n_mels, n_vocab, vocab, ranks_table, audio, out_dir, logit_rows, keep_initial, mel_frames):
    hp = dict(n_vocab=n_vocab, n_audio_ctx=1500, n_audio_state=64, n_audio_head=2, n_audio_layer=2,
              n_text_ctx=448, n_text_state=64, n_text_head=2, n_text_layer=2, n_mels=n_mels, ftype=1)
    sp = Specials(n_vocab)
    filters = mel_filters(n_mels)
    mel = log_mel(audio, filters)
    window = mel[:, :WINDOW_FRAMES]
    non_speech = non_speech_tokens(ranks_table)
    suppress = sorted(set(non_speech + [sp.transcribe, sp.translate, sp.sot, sp.startofprev, sp.startoflm,
                                        sp.nospeech]))
    seed = 1
    while True:
        w16 = random_weights(hp, np.random.default_rng(seed))
        w = {k: torch.from_numpy(v.astype(np.float64)) for k, v in w16.items()}
        enc_full = encode(window, w, hp, 1500)
        enc_short = encode(window, w, hp, 250)
        try:
            plain, logits = greedy(enc_full, w, hp, sp, suppress, False, logit_rows, keep_initial)
            stamped, _ = greedy(enc_full, w, hp, sp, suppress, True)
            break
        except Ambiguous:
            print(f"  seed {seed}: a greedy step is too close to call, next seed")
            seed += 1
    print(f"  seed {seed}: {len(plain)} plain tokens, {len(stamped)} timestamped")
    model_path = os.path.join(out_dir, f"fixture-{n_mels}.bin")
    write_model(model_path, hp, filters, vocab, w16)
    write_arrays(os.path.join(out_dir, f"golden-{n_mels}.bin"), [
        ("audio", audio),
        ("log_mel", mel[:, :mel_frames].numpy()),
        ("log_mel_frames", np.array([mel.shape[1]], dtype=np.int32)),
        ("encoder_full", enc_full.numpy()),
        ("encoder_250", enc_short.numpy()),
        ("logits", torch.stack(logits).numpy()),
        ("non_speech_tokens", np.array(non_speech, dtype=np.int32)),
        ("tokens_notimestamps", np.array(plain, dtype=np.int32)),
        ("tokens_timestamps", np.array(stamped, dtype=np.int32)),
    ])


def main():
    parser = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--ranks", default=os.path.join(here, "gpt2-ranks.txt"))
    parser.add_argument("--out", default=here)
    args = parser.parse_args()
    ranks = read_ranks(args.ranks)
    assert len(ranks) == 50256, len(ranks)
    table = {b: i for i, b in enumerate(ranks)}
    audio = chirp_with_noise()
    print("80 bands, 51864 tokens")
    # Rows of logits: the first 32 steps (the first of them at the last initial position).
    build(80, 51864, ranks + [b"<|endoftext|>"], table, audio, args.out, 32, False, 450)
    print("128 bands, 51866 tokens")
    # Rows: every initial position (sot, language, task, notimestamps), then one step more.
    build(128, 51866, ranks + [b""], table, audio, args.out, 5, True, 450)


if __name__ == "__main__":
    main()
