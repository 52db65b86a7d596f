#!/usr/bin/env python3
"""Runs GNU Radio's gr-dtv J.83 annex B ("catv") transmitter chain over a transport
stream file.

Writes one byte per symbol: the 6-bit (64-QAM) or 8-bit (256-QAM) label of the trellis
coder, before the constellation mapper. Used by the J.83 annex B tests as a reference
transmitter.
"""
import argparse
import sys

from gnuradio import blocks, dtv, gr

INTERLEAVERS = {0: (128, 1), 1: (128, 1), 2: (128, 2), 3: (64, 2), 4: (128, 3), 5: (32, 4), 6: (128, 4),
                7: (16, 8), 8: (128, 5), 9: (8, 16), 10: (128, 6), 12: (128, 7), 14: (128, 8)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qam", choices=["64", "256"], required=True)
    ap.add_argument("--word", type=int, choices=sorted(INTERLEAVERS), required=True)
    ap.add_argument("--input", required=True, help="188-byte packets")
    ap.add_argument("--output", required=True, help="one label byte per symbol")
    a = ap.parse_args()

    constellation = dtv.CATV_MOD_64QAM if a.qam == "64" else dtv.CATV_MOD_256QAM
    taps, increment = INTERLEAVERS[a.word]
    tb = gr.top_block()
    src = blocks.file_source(gr.sizeof_char, a.input, False)
    chain = [dtv.catv_transport_framing_enc_bb(), blocks.packed_to_unpacked_bb(7, gr.GR_MSB_FIRST),
             dtv.catv_reed_solomon_enc_bb(), blocks.stream_to_vector(gr.sizeof_char, taps),
             dtv.dvbt_convolutional_interleaver(128 // taps, taps, increment), dtv.catv_randomizer_bb(constellation),
             dtv.catv_frame_sync_enc_bb(constellation, a.word), dtv.catv_trellis_enc_bb(constellation)]
    sink = blocks.file_sink(gr.sizeof_char, a.output, False)
    tb.connect(src, *chain, sink)
    tb.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
