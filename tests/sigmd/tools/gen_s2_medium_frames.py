#!/usr/bin/python3
"""Writes tests/data/sigmd/s2_medium_frames.bin: S2X medium frames (32400-bit
codewords) of the rates 11/45 and 1/3, BCH and LDPC encoded by GNU Radio's gr-dtv
(Debian's package gnuradio) from pseudo-random information bits. gr-dtv sends
these codes punctured: the parity part, in natural order, loses the first bit of
each of its first 1620 groups of 15 (rate 11/45) or 13 (rate 1/3) bits, so a
frame is 30780 bits: the K_bch information bits, the 180 BCH parity bits, then
the LDPC parity left. Each frame is stored in 3848 bytes, most significant bit
first, the last 4 bits zero.

The tests only read the file; rerun this by hand (with /usr/bin/python3, where
the gnuradio module lives) and read the result as a diff.
"""
import os
import random

import numpy as np
from gnuradio import blocks, dtv, gr

# (rate, K_bch), in the order of the frames in the file
FRAMES = [(dtv.C11_45_MEDIUM, 7740), (dtv.C1_3_MEDIUM, 10620)]
SENT = 32400 - 1620


def encode(rate, kbch, bits):
    tb = gr.top_block()
    src = blocks.vector_source_b(bits, False)
    bch = dtv.dvb_bch_bb(dtv.STANDARD_DVBS2, dtv.FECFRAME_MEDIUM, rate)
    ldpc = dtv.dvb_ldpc_bb(dtv.STANDARD_DVBS2, dtv.FECFRAME_MEDIUM, rate, dtv.MOD_QPSK)
    sink = blocks.vector_sink_b()
    tb.connect(src, bch, ldpc, sink)
    tb.run()
    out = list(sink.data())
    if len(out) != SENT:
        raise SystemExit(f"gr-dtv gave {len(out)} bits, not {SENT}")
    if out[:kbch] != bits:
        raise SystemExit("the information bits did not come out first")
    return np.packbits(np.array(out, dtype=np.uint8)).tobytes()


def main():
    rng = random.Random(4700)
    data = b""
    for rate, kbch in FRAMES:
        data += encode(rate, kbch, [rng.getrandbits(1) for _ in range(kbch)])
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
    path = os.path.join(root, "tests", "data", "sigmd", "s2_medium_frames.bin")
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
