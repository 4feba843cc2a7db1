#!/usr/bin/python3
"""Writes a test disk of MIB mebibytes that is about half compressible:
each 4 MiB holds 2 MiB of random bytes and 2 MiB of English-like text, or
with --zeros 1 MiB of zeros and 1 MiB of text. The same seed gives the same
text, so runs compare like with like.

usage: half_compressible.py PATH MIB [--zeros]"""
import os
import random
import sys

path, mib = sys.argv[1], int(sys.argv[2])
zeros = "--zeros" in sys.argv[3:]
rnd = random.Random(7)
words = ("the of and to in is that for it with as was on be by this are from at or an have not they "
         "which one you had but all were when we there can their been has more if will would who so no "
         "block sector image record granule disk copy table offset header length read write data").split()
pool, size = [], 0
while size < 6 << 20:
    line = " ".join(rnd.choice(words) for _ in range(rnd.randint(6, 16))) + ".\n"
    pool.append(line)
    size += len(line)
pool = "".join(pool).encode()
text = (1 << 20) if zeros else (2 << 20)
with open(path, "wb") as f:
    for _ in range(mib // 4):
        f.write(os.urandom(2 << 20))
        start = rnd.randrange(0, len(pool) - text)
        if zeros:
            f.write(bytes(1 << 20))
        f.write(pool[start:start + text])
