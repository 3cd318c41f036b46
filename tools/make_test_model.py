#!/usr/bin/env python3
"""Write a tiny ggml whisper model for the tests, needing no input file.

The model has whisper.cpp's English layout (51864 tokens, 80 mel bins, audio
context 1500, text context 448) but one encoder and one decoder layer of width
64, so a run takes a few tens of milliseconds. Vocabulary strings and mel
filters are synthetic.

For benchmarks, `--state 384 --heads 6 --layers 4` gives tiny.en's dimensions
and so its compute (large matrices in f16, as in tiny.en). The layers past the
first do a layer's work but add nothing to the residual stream, so the model
decodes like the one-layer model of the same width.

Purely random weights make whisper.cpp fall back through all its sampling
temperatures on most windows (slow), and the text is often empty or only
whitespace. So the weights are built rather than drawn: every decision
whisper.cpp's decoding rules ask of the model is taken with a wide margin, and
seeded random parts pick which words come out.

- Encoder: the convolutions measure, per 20 ms frame, how much the spectrum
  differs from the padding whisper.cpp appends (all bins equal); the final
  norm turns that into a clean 0/1 "sound" flag plus random features.
- Cross-attention: one head averages the flag over the window (so the model
  knows where the sound ends); the other pools random audio features.
- Decoder positional embedding: a schedule per position - the time it stands
  for (timestamp tokens follow it), where segments end, and random features
  that pick the words. It repeats every 112 positions: a window of audio
  longer than 30 s gets the previous window's text as prompt, which then
  shifts it by exactly one period.
- MLP: flags when the scheduled time reaches the end of the sound (then the
  segment closes and end-of-text follows), and turns the pooled audio
  features into signs of fixed size that shift the word choice.
- Token embeddings double as the output layer: text tokens carry random
  features, timestamp tokens their time as phases at four periods, and a few
  dimensions carry "previous token was SOT / a timestamp" flags. Every window
  opens with <|0.00|>.

Limitation: positions count from the start of whisper.cpp's token sequence,
prompt included. After an initial prompt, and in a window after 30 s whose
previous window ended before a full schedule, timing starts later than the
audio does: fewer segments, and the closing timestamp can lie past the end of
the audio. Segments with text still come out.

Usage: make_test_model.py OUTPUT [--seed N] [--state 64] [--heads 2] [--layers 1] [--scale 0.5]
The same arguments always give a byte-identical file.
"""
import argparse
import array
import hashlib
import math
import struct
import sys

N_VOCAB = 51864          # English vocabulary size
N_TEXT_TOKENS = 50256    # ordinary tokens in the file; whisper.cpp adds the specials itself
N_AUDIO_CTX = 1500
N_TEXT_CTX = 448
N_MELS = 80
N_FFT_BINS = 201         # n_fft 400

TOKEN_EOT = 50256
TOKEN_SOT = 50257
TOKEN_LANG_EN = 50258
TOKEN_BEG = 50363        # <|0.00|>; timestamp j is TOKEN_BEG + j, 20 ms apart

# Decoder residual dimensions.
D_BIAS = 0               # constant 1000 after the final norm: static per-token scores
D_FLAG = 1               # 4 dims: previous-token flags (SOT, <|0.00|>, other timestamps)
D_HARM = 5               # 8 dims: scheduled time as cos/sin at four periods
D_SCHED = 13             # score of timestamp tokens at this position
D_EOTB = 14              # positions where end-of-text is barred
D_TIME = 15              # scheduled time, linear (MLP input)
D_REF = 16               # constant (MLP input)
D_FRAC = 17              # share of the window with sound (written by cross-attention)
D_END = 18               # 1 once the scheduled time reaches the end of the audio (MLP)
D_COMP = 19              # keeps every vector zero-sum, so layer norm subtracts nothing
D_AUDIO = 20             # 8 dims: raw audio features from cross-attention (MLP input)
N_AUDIO = 8
D_CONTENT = 28           # first of the random feature dims

SIGMA = 1000.0           # typical per-dim scale of the decoder residual (norm 8000)
AMP = 500.0              # size of the scheduled (non-random) entries of a position
PERIOD = 112             # decoder schedule period, in positions
HARM_PERIODS = (64.0, 16.0, 4.0, 1.0)   # seconds
HARM_GAIN = 300.0        # score per harmonic; the timestamp peak is sharp to 1-2 steps

# Scores the decoding rules compare, in logits at the default --scale 0.5,
# where text scores are random with spread 20 (40 * --scale) and the best of
# ~50k is about 4.4 * 20. All of them scale with the spread.
TS_HIGH_ABOVE_TEXT = 60.0     # timestamps vs the best word, +/- at segment ends / elsewhere
END_TEXT_PENALTY = 150.0      # words lose this once the audio has ended
EOT_STATIC = -240.0           # end-of-text needs both of the next two to win
EOT_END = 200.0               # ... the audio has ended
EOT_BARRED = -600.0           # ... and (via the flags, +250) a timestamp just closed a segment
END_MARGIN = 0.6         # seconds before the end of the audio at which segments close
# Added to every score. With a prompt, whisper.cpp takes the no-speech
# probability from a logits row it never filled (zeros) but subtracts the
# maximum of the filled one; above ~85 that underflows to an infinite value.
# This keeps the scores at the window's first position below ~40.
SHIFT = -150.0
AUDIO_FEATURES = 3000.0  # size of the audio-dependent part of a position's features
N_AUDIO_SIGNS = 64       # pairs of MLP units turning the raw audio features into signs


# ---------------------------------------------------------------------------
# Deterministic randomness: SHAKE-256 keyed by seed and purpose, so each tensor
# has its own stream and the output never depends on Python's PRNG.

_GAUSS = None


def content_norm(s):
    """Typical norm of the random feature dims of the decoder's output after
    its final norm: the whole vector has norm sqrt(s), and the scheduled and
    audio dims take about 7.75 of its square."""
    return math.sqrt(s - 7.75)


def gauss_table():
    """65536 quantiles of an approximate standard normal (a sum of four
    uniform bytes), from exact integer counts: a 16-bit random index is a
    sample, and no libm function is involved, so every Python gives the same."""
    global _GAUSS
    if _GAUSS is None:
        counts = [1] * 256
        for _ in range(3):
            nxt = [0] * (len(counts) + 255)
            for v, c in enumerate(counts):
                for b in range(256):
                    nxt[v + b] += c
            counts = nxt
        sd = math.sqrt(4 * (256 * 256 - 1) / 12.0)
        table, v, below = [], 0, 0
        for i in range(65536):
            target = (2 * i + 1) << 15           # quantile (i + 0.5) / 65536 of 2^32
            while below + counts[v] <= target:
                below += counts[v]
                v += 1
            table.append((v - 510) / sd)
        _GAUSS = table
    return _GAUSS


def rand_u16(seed, key, n):
    raw = hashlib.shake_256(("parlivox-test-model/%d/%s" % (seed, key)).encode()).digest(2 * n)
    a = array.array("H")
    a.frombytes(raw)
    if sys.byteorder == "big":
        a.byteswap()
    return a


def gauss(seed, key, n, sigma=1.0):
    t = gauss_table()
    return [t[i] * sigma for i in rand_u16(seed, key, n)]


def uniform(seed, key, n):
    return [(i + 0.5) / 65536.0 for i in rand_u16(seed, key, n)]


def f16_bits(values):
    a = array.array("H")
    a.frombytes(struct.pack("<%de" % len(values), *values))
    if sys.byteorder == "big":
        a.byteswap()
    return a


# ---------------------------------------------------------------------------
# Mel filters and vocabulary

def mel_filters(sr=16000, n_fft=400, n_mels=N_MELS):
    """Slaney-style triangular filters (librosa's default), row-major [n_mels][n_fft/2+1]."""
    f_sp = 200.0 / 3
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = math.log(6.4) / 27.0

    def hz_to_mel(f):
        return f / f_sp if f < min_log_hz else min_log_mel + math.log(f / min_log_hz) / logstep

    def mel_to_hz(m):
        return f_sp * m if m < min_log_mel else min_log_hz * math.exp(logstep * (m - min_log_mel))

    bins = [i * sr / n_fft for i in range(n_fft // 2 + 1)]
    top = hz_to_mel(sr / 2.0)
    edges = [mel_to_hz(top * i / (n_mels + 1)) for i in range(n_mels + 2)]
    out = []
    for m in range(n_mels):
        lo, mid, hi = edges[m], edges[m + 1], edges[m + 2]
        norm = 2.0 / (hi - lo)
        for f in bins:
            out.append(max(0.0, min((f - lo) / (mid - lo), (hi - f) / (hi - mid))) * norm)
    return out


def vocabulary():
    """N_TEXT_TOKENS distinct strings, each valid UTF-8 on its own.

    Like the real English vocabulary, the first 256 are single characters
    (the real file has raw bytes there; non-ASCII bytes become whole Latin-1
    characters here) and " " exists, which whisper.cpp looks up by string.
    The rest are syllables and two-syllable words, most with a leading space.
    """
    toks, seen = [], set()

    def add(s):
        if s not in seen:
            seen.add(s)
            toks.append(s)

    for b in range(0x21, 0x7F):
        add(chr(b))
    for b in list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100)):
        add(chr(b))
    for s in (" ", "\n", "\t"):
        add(s)
    extra = ("日本 東京 語 中 国 人 学 生 ж ш щ я ю д л п ф ц ы э α β γ δ ε λ μ π σ ω Ω "
             "€ — – “ ” ‘ ’ … • œ Œ ł ą ę č ć ğ ı ş ő ű ř ž š ŋ ə ɛ ɔ ñu ña ño øy "
             "ée üb ål çа ĳ ŧ ŉ ɲ").split()
    for s in extra:
        if len(toks) == 256:
            break
        add(s)
    assert len(toks) == 256, len(toks)

    onsets = ("", "b", "c", "d", "f", "g", "h", "j", "k", "l", "m", "n", "p", "r", "s", "t", "v",
              "w", "z", "ch", "sh", "th", "br", "st", "tr", "pl", "gr", "ñ")
    vowels = ("a", "e", "i", "o", "u", "y", "é", "ü", "ø", "å", "ou", "ai")
    codas = ("", "n", "s", "t", "r", "l", "m", "k", "nd", "st")
    syl = [o + v + c for o in onsets for v in vowels for c in codas]
    for s in syl:
        add(" " + s)
    for s in syl:
        add(s)
    for s in syl:
        add(" " + s[0].upper() + s[1:])
    # two-syllable words; the second syllable walks with a stride so that
    # neighbouring ids look varied (i -> pair is one-to-one below n * n)
    n = len(syl)
    i = 0
    while len(toks) < N_TEXT_TOKENS:
        assert i < n * n
        add(" " + syl[i % n] + syl[(i // n + 17 * (i % n)) % n])
        i += 1
    return toks


NON_SPEECH = set('"#()*+/:;<=>@[\\]^_`{|}~')


def text_bias(tok):
    if tok.strip() == "":
        return -300.0          # whitespace only: never emitted
    if tok in NON_SPEECH:
        return -30.0
    if tok[0] == " ":
        return 8.0             # word starts read best
    if len(tok) == 1 and not tok.isalpha():
        return -10.0
    return 0.0


# ---------------------------------------------------------------------------
# Decoder schedule

def schedule(seed):
    """Per position within a period: (time in s, is_boundary, eot_barred).

    Position q predicts the q-th token of a window (q = 0 always gives
    <|0.00|>). Segments are runs of 3-9 text tokens closed by a pair of
    timestamps (whisper.cpp's rule); the time advances 0.18-0.42 s per token
    and pauses up to 0.3 s between segments. A run over a whole 30 s window
    ends at q = PERIOD - 2 (closing timestamp) and q = PERIOD - 1
    (end-of-text), so the next window's prompt is one period long.
    """
    u = uniform(seed, "schedule", 4 * PERIOD)
    ui = iter(u)
    kinds = []                      # "text" or "ts"
    while len(kinds) < PERIOD - 14:
        run = 3 + int(next(ui) * 7)
        kinds += ["text"] * run + ["ts", "ts"]
    kinds = kinds[:PERIOD - 14]
    while kinds[-1] == "ts":
        kinds.pop()
    kinds += ["text"] * (PERIOD - 2 - len(kinds))
    kinds += ["ts", "end"]          # closing timestamp, then end-of-text
    assert len(kinds) == PERIOD

    steps = []
    for q in range(PERIOD):
        if kinds[q] == "ts" and q + 1 < PERIOD and kinds[q + 1] == "ts":
            steps.append(0.3 * next(ui))          # pause between two segments
        else:
            steps.append(0.18 + 0.24 * next(ui))
    steps[0] = steps[1] = 0.1       # so even a clip of a few tenths of a second can close in time
    times = [0.0]
    for q in range(1, PERIOD):
        times.append(times[-1] + steps[q - 1])
    # stretch so the closing timestamp lands just under 30 s and the token
    # before it comfortably earlier (even when flash attention, which
    # averages over 1536 padded frames, makes a full window look 29.3 s long)
    k = (28.6 - END_MARGIN) / times[PERIOD - 3]
    times = [min(30.0, round(t * k / 0.02) * 0.02) for t in times]
    times[PERIOD - 2] = 29.94
    times[PERIOD - 1] = 30.0

    boundary = [kinds[q] == "ts" and q < PERIOD - 2 for q in range(PERIOD)]
    barred = [False] * PERIOD
    for q in range(2, PERIOD):
        if boundary[q - 2] and boundary[q - 1]:
            # right after a segment's pair of timestamps: end-of-text there
            # would make whisper.cpp decode the rest of the audio again
            barred[q] = True
    return times, boundary, barred


# ---------------------------------------------------------------------------

def build(a):
    s, h = a.state, a.heads
    if h < 2 or s % h or s // h < 4 or s < 48:
        sys.exit("need --heads >= 2, --state >= 48 and --state divisible by --heads into at least 4")
    hd = s // h
    if a.layers < 1 or a.layers == 2:
        # whisper.cpp takes a model with two decoder layers for a distilled
        # one and then decodes without timestamps
        sys.exit("need --layers 1 or 3 and more")
    if not 0.2 <= a.scale <= 0.7:
        # wider: timestamp probabilities at text positions underflow, and
        # whisper.cpp then reports timestamp token 0; narrower: rounding in
        # the schedule starts to matter against the margins
        sys.exit("--scale must be within 0.2..0.7")
    content = 40.0 * a.scale
    u = content / 20.0              # decision margins grow with the spread
    seed = a.seed
    n_content = s - D_CONTENT
    n_pairs = n_content // 2        # content dims come in +/- pairs (zero-sum)
    tensors = []

    def add(name, ne, values, f16=False):
        n = 1
        for d in ne:
            n *= d
        assert len(values) == n, (name, len(values), n)
        if f16:
            data = values if isinstance(values, array.array) else f16_bits(values)
            data = data.tobytes()
        else:
            data = array.array("f", values)
            if sys.byteorder == "big":
                data.byteswap()
            data = data.tobytes()
        tensors.append((name, ne, 1 if f16 else 0, data))

    zeros = lambda n: [0.0] * n
    ones = lambda n: [1.0] * n

    # ---- encoder --------------------------------------------------------
    # conv1 [3 taps, 80 mels, s out]: index oc*80*3 + ic*3 + tap. Channel
    # pairs +z/-z of zero-sum projections of the spectrum: exactly 0 on the
    # padding (all bins equal), so GELU(z) + GELU(-z) ~ |z| measures sound.
    n_proj = s // 2
    conv1 = zeros(3 * N_MELS * s)
    signs = uniform(seed, "conv1", n_proj * N_MELS)
    for i in range(n_proj):
        order = sorted(range(N_MELS), key=lambda b: signs[i * N_MELS + b])
        for k, b in enumerate(order):
            r = 10.0 if k < N_MELS // 2 else -10.0
            conv1[(2 * i) * N_MELS * 3 + b * 3 + 1] = r
            conv1[(2 * i + 1) * N_MELS * 3 + b * 3 + 1] = -r
    add("encoder.conv1.weight", [3, N_MELS, s], conv1, f16=True)
    add("encoder.conv1.bias", [1, s], zeros(s))

    # conv2 [3, s, s]: channel 0 sums all of them (the sound measure y);
    # the others are GELU of random mixes of the projections (GELU(z) -
    # GELU(-z) = z), about a tenth of y in size whatever the loudness, so
    # after the final norm the sound flag is clean and the features are O(1).
    conv2 = zeros(3 * s * s)
    for ic in range(s):
        conv2[ic * 3 + 1] = 1.0
    mix = gauss(seed, "conv2", (s - 1) * n_proj, 0.1)
    for oc in range(1, s):
        for i in range(n_proj):
            m = mix[(oc - 1) * n_proj + i]
            conv2[oc * s * 3 + (2 * i) * 3 + 1] = m
            conv2[oc * s * 3 + (2 * i + 1) * 3 + 1] = -m
    add("encoder.conv2.weight", [3, s, s], conv2, f16=True)
    add("encoder.conv2.bias", [1, s], zeros(s))
    # No positional embedding and an identity block: padded frames stay exactly
    # zero, and the final norm maps any sounding frame to the same flag value.
    add("encoder.positional_embedding", [s, N_AUDIO_CTX], zeros(s * N_AUDIO_CTX))
    add("encoder.ln_post.weight", [s], ones(s))
    add("encoder.ln_post.bias", [s], zeros(s))

    def block(prefix, cross, parts):
        for ln in ["mlp_ln", "attn_ln"] + (["cross_attn_ln"] if cross else []):
            add(prefix + ln + ".weight", [s], parts.get(ln + ".weight", ones(s)))
            add(prefix + ln + ".bias", [s], parts.get(ln + ".bias", zeros(s)))
        add(prefix + "mlp.0.weight", [s, 4 * s], parts.get("mlp.0.weight", zeros(4 * s * s)), f16=True)
        add(prefix + "mlp.0.bias", [4 * s], parts.get("mlp.0.bias", zeros(4 * s)))
        add(prefix + "mlp.2.weight", [4 * s, s], parts.get("mlp.2.weight", zeros(4 * s * s)), f16=True)
        add(prefix + "mlp.2.bias", [s], parts.get("mlp.2.bias", zeros(s)))
        for at in ["attn"] + (["cross_attn"] if cross else []):
            g = lambda key, n: parts.get(at + "." + key, zeros(n))
            add(prefix + at + ".query.weight", [s, s], g("query.weight", s * s), f16=True)
            add(prefix + at + ".query.bias", [s], g("query.bias", s))
            add(prefix + at + ".key.weight", [s, s], g("key.weight", s * s), f16=True)
            add(prefix + at + ".value.weight", [s, s], g("value.weight", s * s), f16=True)
            add(prefix + at + ".value.bias", [s], g("value.bias", s))
            add(prefix + at + ".out.weight", [s, s], g("out.weight", s * s), f16=True)
            add(prefix + at + ".out.bias", [s], zeros(s))

    def passive_parts(prefix, cross):
        """A layer that does a real layer's work but leaves the residual stream
        as it is: seeded random input projections, zero output projections
        (attention out and the MLP's second linear, weights and biases)."""
        parts = {}
        r = 1.0 / math.sqrt(s)
        for at in ["attn"] + (["cross_attn"] if cross else []):
            for key, n in (("query.weight", s * s), ("query.bias", s), ("key.weight", s * s),
                           ("value.weight", s * s), ("value.bias", s)):
                parts[at + "." + key] = gauss(seed, prefix + at + "." + key, n, r)
        parts["mlp.0.weight"] = gauss(seed, prefix + "mlp.0.weight", 4 * s * s, r)
        parts["mlp.0.bias"] = gauss(seed, prefix + "mlp.0.bias", 4 * s, r)
        return parts

    block("encoder.blocks.0.", False, {})
    for layer in range(1, a.layers):
        block("encoder.blocks.%d." % layer, False, passive_parts("encoder.blocks.%d." % layer, False))

    # ---- decoder schedule -> positional embedding -----------------------
    times, boundary, barred = schedule(seed)
    ts_gain = sum([HARM_GAIN] * len(HARM_PERIODS))
    text_top = 4.4 * content + 8.0 * u
    sched_hi = text_top + TS_HIGH_ABOVE_TEXT * u - ts_gain
    sched_lo = text_top - TS_HIGH_ABOVE_TEXT * u - ts_gain
    sched_gain = 2000.0 * SIGMA / AMP            # |sched| <= 2000 maps to |value| <= AMP
    eotb_gain = -EOT_BARRED * u * SIGMA / AMP

    feats = gauss(seed, "decoder.positions", N_TEXT_CTX * n_pairs)
    pos = []
    for p in range(N_TEXT_CTX):
        q = p % PERIOD
        row = [0.0] * s
        t = times[q]
        for i, per in enumerate(HARM_PERIODS):
            ph = 2.0 * math.pi * t / per
            row[D_HARM + 2 * i] = AMP * math.cos(ph)
            row[D_HARM + 2 * i + 1] = AMP * math.sin(ph)
        row[D_SCHED] = AMP * (sched_hi if boundary[q] else sched_lo) / 2000.0
        row[D_EOTB] = -AMP if barred[q] else 0.0
        row[D_TIME] = AMP * t / 30.0
        row[D_REF] = AMP
        row[D_COMP] = -sum(row)
        fixed = sum(v * v for v in row)
        # random features (in +/- pairs, so zero-sum) fill the rest: every row
        # has norm sqrt(state) * SIGMA, so layer norm divides by SIGMA
        f = feats[p * n_pairs:(p + 1) * n_pairs]
        norm = math.sqrt(2.0 * sum(v * v for v in f))
        k = math.sqrt(s * SIGMA * SIGMA - fixed) / norm
        for i, v in enumerate(f):
            row[D_CONTENT + 2 * i] = k * v
            row[D_CONTENT + 2 * i + 1] = -k * v
        pos.extend(row)
    add("decoder.positional_embedding", [s, N_TEXT_CTX], pos)

    # ---- token embeddings (also the output layer) ----------------------
    # Previous-token flags: the score token k gets from the previous token j
    # is sum_d E[k][d] * E[j][d] * G[d] over the four flag dims. With these
    # values: after SOT, <|0.00|> +280 (every window opens with it, whatever
    # the schedule says) and other timestamps -300; after <|0.00|>, end-of-text
    # -500; after another timestamp, end-of-text +250 and timestamps 0.
    # All scores stay a few hundred at most: whisper.cpp computes the
    # no-speech probability of a prompted window from a stale row of its
    # logits buffer against the maximum over all rows, so one huge logit
    # anywhere makes it infinite.
    flag_gain = tuple(g * u for g in (100.0, 1250.0, -2150.0, -900.0))
    flag_sot = (1.0, 0.0, 0.0, 0.0)
    flag_ts0 = (2.8, 0.0, 0.0, 1.0)
    flag_ts = (-3.0, 1.0, 1.0, 0.0)
    flag_eot = (-5.0, -1.0, 0.0, -1.0)
    flag_dims = range(D_FLAG, D_FLAG + 4)
    end_gain = END_TEXT_PENALTY * u
    shift = SHIFT * u

    emb = array.array("H", bytes(2 * s * N_VOCAB))
    col_idx = rand_u16(seed, "decoder.tokens", n_pairs * N_VOCAB)
    gt = f16_bits(gauss_table())
    for i in range(n_pairs):
        col = array.array("H", map(gt.__getitem__, col_idx[i * N_VOCAB:(i + 1) * N_VOCAB]))
        emb[D_CONTENT + 2 * i::s] = col
        col_neg = array.array("H", [v ^ 0x8000 for v in col])
        emb[D_CONTENT + 2 * i + 1::s] = col_neg

    def set_row(tok, dims):
        base = tok * s
        for i in range(n_content):
            emb[base + D_CONTENT + i] = 0
        total = 0.0
        for d, v in dims.items():
            emb[base + d] = f16_bits([v])[0]
            total += struct.unpack("<e", struct.pack("<e", v))[0]
        emb[base + D_COMP] = f16_bits([-total])[0]

    toks = vocabulary()
    biases = [(text_bias(t) + SHIFT) * u / SIGMA for t in toks]
    bias_bits = f16_bits(biases)
    emb[D_BIAS:N_TEXT_TOKENS * s:s] = bias_bits
    end_bits = f16_bits([-1.0])[0]
    emb[D_END:N_TEXT_TOKENS * s:s] = array.array("H", [end_bits] * N_TEXT_TOKENS)
    rounded = struct.unpack("<%de" % N_TEXT_TOKENS, struct.pack("<%de" % N_TEXT_TOKENS, *biases))
    emb[D_COMP:N_TEXT_TOKENS * s:s] = f16_bits([1.0 - b for b in rounded])

    # end-of-text
    eot = {D_BIAS: (EOT_STATIC + SHIFT) * u / SIGMA, D_END: EOT_END * u / end_gain, D_EOTB: 1.0}
    for d, fv in zip(flag_dims, flag_eot):
        eot[d] = fv
    set_row(TOKEN_EOT, eot)
    # SOT: raises its flag; other specials are never wanted. Among the language
    # tokens "en" wins, so language detection reports English.
    sot = {D_BIAS: (-300.0 + SHIFT) * u / SIGMA}
    for d, fv in zip(flag_dims, flag_sot):
        sot[d] = fv
    set_row(TOKEN_SOT, sot)
    for tok in range(TOKEN_LANG_EN, TOKEN_BEG):
        if tok == TOKEN_LANG_EN:
            set_row(tok, {D_BIAS: (-200.0 + SHIFT) * u / SIGMA})
        else:
            set_row(tok, {D_BIAS: (-300.0 + SHIFT) * u / SIGMA})
    # timestamps; <|0.00|> only opens windows, so it ignores the schedule
    ts0 = {D_BIAS: (-100.0 + SHIFT) * u / SIGMA}
    for d, fv in zip(flag_dims, flag_ts0):
        ts0[d] = fv
    set_row(TOKEN_BEG, ts0)
    for j in range(1, N_VOCAB - TOKEN_BEG):
        t = 0.02 * j
        dims = {D_SCHED: 1.0, D_BIAS: shift / SIGMA}
        for i, per in enumerate(HARM_PERIODS):
            ph = 2.0 * math.pi * t / per
            dims[D_HARM + 2 * i] = math.cos(ph)
            dims[D_HARM + 2 * i + 1] = math.sin(ph)
        for d, fv in zip(flag_dims, flag_ts):
            dims[d] = fv
        set_row(TOKEN_BEG + j, dims)
    add("decoder.token_embedding.weight", [s, N_VOCAB], emb, f16=True)

    # ---- final norm: scales each dimension into its score ---------------
    lnw, lnb = zeros(s), zeros(s)
    lnb[D_BIAS] = SIGMA
    for d, g in zip(flag_dims, flag_gain):
        lnw[d] = g * SIGMA
    for i in range(len(HARM_PERIODS)):
        lnw[D_HARM + 2 * i] = lnw[D_HARM + 2 * i + 1] = HARM_GAIN * SIGMA / AMP
    lnw[D_SCHED] = sched_gain
    lnw[D_EOTB] = eotb_gain
    lnw[D_END] = end_gain
    # content: a token's score sums over +/- pairs of the normalised features,
    # so its spread is gain * content_norm * sqrt(2); make that `content`
    gain = content / (content_norm(s) * math.sqrt(2.0))
    for i in range(n_content):
        lnw[D_CONTENT + i] = gain
    add("decoder.ln.weight", [s], lnw)
    add("decoder.ln.bias", [s], lnb)

    # ---- decoder block ---------------------------------------------------
    parts = {}
    # cross-attention head 0: uniform over frames, value = the sound flag
    vw = zeros(s * s)
    vw[0 * s + 0] = 1.0 / math.sqrt(s - 1)
    # head 1: constant query, random keys/values over the encoder features
    # (zero-sum, so the constant part of a sounding frame cancels)
    qb = zeros(s)
    for i, v in enumerate(gauss(seed, "cross.query", hd)):
        qb[hd + i] = v
    kw = zeros(s * s)
    kr = gauss(seed, "cross.key", hd * (s - 1), 10.0)
    vr = gauss(seed, "cross.value", hd * (s - 1), 1.25)
    for r in range(hd):
        krow = kr[r * (s - 1):(r + 1) * (s - 1)]
        vrow = vr[r * (s - 1):(r + 1) * (s - 1)]
        km, vm = sum(krow) / len(krow), sum(vrow) / len(vrow)
        for c in range(1, s):
            kw[(hd + r) * s + c] = krow[c - 1] - km
            vw[(hd + r) * s + c] = vrow[c - 1] - vm
    # The raw features vary a lot in size with the kind of sound, so they go
    # to scratch dims, kept small enough never to swamp a position (at most
    # ~2400 of its 8000); the MLP turns them into signs of fixed size.
    ow = zeros(s * s)
    ow[D_FRAC * s + 0] = AMP
    ow[D_COMP * s + 0] = -AMP
    orr = gauss(seed, "cross.out", N_AUDIO * hd, 2.0)
    for i in range(N_AUDIO):
        for r in range(hd):
            v = orr[i * hd + r]
            ow[(D_AUDIO + i) * s + hd + r] = v
            ow[D_COMP * s + hd + r] -= v
    parts["cross_attn.query.bias"] = qb
    parts["cross_attn.key.weight"] = kw
    parts["cross_attn.value.weight"] = vw
    parts["cross_attn.out.weight"] = ow

    # MLP: end flag = clamp(400/s * (time - 30 s * share + margin) - 10, 0, 20) / 20
    kappa = 400.0 * 30.0 * SIGMA / AMP
    w0 = zeros(4 * s * s)
    b0 = zeros(4 * s)
    for unit, off in ((0, -10.0), (1, -30.0)):
        w0[unit * s + D_TIME] = kappa
        w0[unit * s + D_FRAC] = -kappa
        w0[unit * s + D_REF] = kappa * END_MARGIN / 30.0
        b0[unit] = off
    w2 = zeros(4 * s * s)
    w2[D_END * 4 * s + 0] = SIGMA / 20.0
    w2[D_END * 4 * s + 1] = -SIGMA / 20.0
    w2[D_COMP * 4 * s + 0] = -SIGMA / 20.0
    w2[D_COMP * 4 * s + 1] = SIGMA / 20.0
    # Audio signs: clamp(500 * (random direction . raw features), -10, 10),
    # written into the random feature dims with a fixed total size, so the
    # words depend on the audio but the sound can never drown the schedule.
    b2 = zeros(s)
    dirs = gauss(seed, "mlp.audio.directions", N_AUDIO_SIGNS * N_AUDIO)
    outw = gauss(seed, "mlp.audio.out", N_AUDIO_SIGNS * n_pairs,
                 AUDIO_FEATURES / math.sqrt(2.0 * n_pairs * N_AUDIO_SIGNS) / 10.0)
    for i in range(N_AUDIO_SIGNS):
        d = dirs[i * N_AUDIO:(i + 1) * N_AUDIO]
        norm = math.sqrt(sum(v * v for v in d))
        u1, u2 = 2 + 2 * i, 3 + 2 * i
        for j in range(N_AUDIO):
            w0[u1 * s + D_AUDIO + j] = w0[u2 * s + D_AUDIO + j] = 500.0 * d[j] / norm
        b0[u1], b0[u2] = 10.0, -10.0
        for c in range(n_pairs):
            wv = outw[i * n_pairs + c]
            # (h1 - h2 - 10) * wv: in [-10 wv, 10 wv]
            w2[(D_CONTENT + 2 * c) * 4 * s + u1] = wv
            w2[(D_CONTENT + 2 * c) * 4 * s + u2] = -wv
            w2[(D_CONTENT + 2 * c + 1) * 4 * s + u1] = -wv
            w2[(D_CONTENT + 2 * c + 1) * 4 * s + u2] = wv
            b2[D_CONTENT + 2 * c] -= 10.0 * wv
            b2[D_CONTENT + 2 * c + 1] += 10.0 * wv
    parts["mlp.2.bias"] = b2
    parts["mlp.0.weight"] = w0
    parts["mlp.0.bias"] = b0
    parts["mlp.2.weight"] = w2
    block("decoder.blocks.0.", True, parts)
    for layer in range(1, a.layers):
        block("decoder.blocks.%d." % layer, True, passive_parts("decoder.blocks.%d." % layer, True))

    # ---- write -------------------------------------------------------------
    order = ["encoder.positional_embedding", "encoder.conv1.weight", "encoder.conv1.bias",
             "encoder.conv2.weight", "encoder.conv2.bias", "encoder.ln_post.weight",
             "encoder.ln_post.bias"]
    by_name = {t[0]: t for t in tensors}
    names = order + [t[0] for t in tensors if t[0] not in order]
    with open(a.output, "wb") as out:
        out.write(struct.pack("<I", 0x67676D6C))
        out.write(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, s, h, a.layers, N_TEXT_CTX, s, h, a.layers,
                              N_MELS, 1))
        filt = mel_filters()
        out.write(struct.pack("<ii", N_MELS, N_FFT_BINS))
        out.write(struct.pack("<%df" % len(filt), *filt))
        out.write(struct.pack("<i", len(toks)))
        for t in toks:
            b = t.encode("utf-8")
            out.write(struct.pack("<I", len(b)))
            out.write(b)
        for name in names:
            _, ne, ttype, data = by_name[name]
            nb = name.encode()
            out.write(struct.pack("<iii", len(ne), len(nb), ttype))
            out.write(struct.pack("<%di" % len(ne), *ne))
            out.write(nb)
            out.write(data)


def main():
    ap = argparse.ArgumentParser(description="Write a tiny whisper.cpp test model.")
    ap.add_argument("output")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--state", type=int, default=64, help="width of the encoder and the decoder")
    ap.add_argument("--heads", type=int, default=2, help="attention heads")
    ap.add_argument("--layers", type=int, default=1,
                    help="encoder and decoder layers; the ones past the first leave the result unchanged")
    ap.add_argument("--scale", type=float, default=0.5,
                    help="spread of the random word scores, 0.2..0.7 (larger: more confident)")
    build(ap.parse_args())


if __name__ == "__main__":
    main()
