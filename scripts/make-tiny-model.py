#!/usr/bin/env python3
"""Writes a tiny random-weight checkpoint in the llama2.c format.

The checkpoint is the input of llama.cpp's llama-convert-llama2c-to-ggml,
which turns it into a GGUF model that llama-server can load. Its text is
noise, but it loads in a fraction of a second and answers every request,
which is all that the tests against a real llama-server need.

Layout (little-endian):
  header: seven int32 values: dim, hidden dim, layers, heads, kv heads,
          vocab size, sequence length (a positive vocab size means that the
          output layer shares the token embedding, so no classifier follows)
  float32 arrays, in this order:
    token embedding   [vocab x dim]
    attention norm    [layers x dim]
    wq, wk, wv, wo    [layers x dim x dim] each
    ffn norm          [layers x dim]
    w1                [layers x hidden x dim]
    w2                [layers x dim x hidden]
    w3                [layers x hidden x dim]
    final norm        [dim]
    rotary table      [seq x head/2] real parts, then [seq x head/2]
                      imaginary parts (head = dim / heads)

Weights are Gaussian with a small deviation from a seeded generator, so one
seed always gives the same file; norms are 1.

Usage: make-tiny-model.py [--seed N] OUTPUT
"""

import argparse
import math
import os
import random
import struct
import sys
from array import array

DIM = 64
HIDDEN_DIM = 128
LAYERS = 2
HEADS = 4
KV_HEADS = 4
VOCAB_SIZE = 32000  # the size of the vocabulary that the converter copies in
SEQ_LEN = 256
WEIGHT_DEVIATION = 0.02
ROPE_BASE = 10000.0


def gaussian(rng, count):
    gauss = rng.gauss
    return array("f", [gauss(0.0, WEIGHT_DEVIATION) for _ in range(count)])


def ones(count):
    return array("f", [1.0]) * count


def rotary_table():
    half = DIM // HEADS // 2
    freqs = [ROPE_BASE ** (-(2.0 * i) / (2 * half)) for i in range(half)]
    real = array("f", [math.cos(p * f) for p in range(SEQ_LEN) for f in freqs])
    imag = array("f", [math.sin(p * f) for p in range(SEQ_LEN) for f in freqs])
    return real, imag


def write_checkpoint(path, seed):
    rng = random.Random(seed)
    arrays = [gaussian(rng, VOCAB_SIZE * DIM), ones(LAYERS * DIM)]
    arrays += [gaussian(rng, LAYERS * DIM * DIM) for _ in range(4)]  # wq wk wv wo
    arrays.append(ones(LAYERS * DIM))
    arrays += [gaussian(rng, LAYERS * HIDDEN_DIM * DIM) for _ in range(3)]  # w1 w2 w3
    arrays.append(ones(DIM))
    arrays += rotary_table()

    header = struct.pack("<7i", DIM, HIDDEN_DIM, LAYERS, HEADS, KV_HEADS,
                         VOCAB_SIZE, SEQ_LEN)
    partial = path + ".partial"
    with open(partial, "wb") as out:
        out.write(header)
        for values in arrays:
            if sys.byteorder != "little":
                values.byteswap()
            values.tofile(out)
    os.replace(partial, path)


def main():
    parser = argparse.ArgumentParser(
        description="Write a tiny random-weight llama2.c checkpoint.")
    parser.add_argument("--seed", type=int, default=1,
                        help="seed of the weight generator (default 1)")
    parser.add_argument("output", help="checkpoint file to write")
    args = parser.parse_args()
    write_checkpoint(args.output, args.seed)


if __name__ == "__main__":
    main()
