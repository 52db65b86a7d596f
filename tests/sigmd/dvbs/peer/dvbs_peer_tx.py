#!/usr/bin/env python3
"""Runs GNU Radio's gr-dtv outer and inner coders as a DVB-S transmitter over a
transport-stream file.

Writes one byte per QPSK symbol (the in-phase code bit in bit 1, the quadrature bit in
bit 0) of the punctured convolutional code at the given rate, or with --shaped the QPSK
signal (bit 0 maps to +1) at two samples per symbol through a root-raised-cosine filter
of roll-off 0.35, complex float. Used by the DVB-S tests as a reference transmitter.
"""
import argparse
import sys

from gnuradio import blocks, digital, dtv, filter, gr

RATES = {"1/2": dtv.C1_2, "2/3": dtv.C2_3, "3/4": dtv.C3_4, "5/6": dtv.C5_6, "7/8": dtv.C7_8}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rate", choices=RATES, required=True)
    ap.add_argument("--input", required=True, help="188-byte packets")
    ap.add_argument("--output", required=True, help="one byte per symbol")
    ap.add_argument("--shaped", action="store_true", help="shaped QPSK at two samples per symbol")
    a = ap.parse_args()

    tb = gr.top_block()
    src = blocks.file_source(gr.sizeof_char, a.input, False)
    energy = dtv.dvbt_energy_dispersal(1)
    to_packets = [blocks.vector_to_stream(gr.sizeof_char, 8 * 188), blocks.stream_to_vector(gr.sizeof_char, 188)]
    rs = dtv.dvbt_reed_solomon_enc(2, 8, 0x11D, 255, 239, 8, 51, 1)
    to_blocks = [blocks.vector_to_stream(gr.sizeof_char, 204), blocks.stream_to_vector(gr.sizeof_char, 12 * 136)]
    interleaver = dtv.dvbt_convolutional_interleaver(136, 12, 17)
    inner = dtv.dvbt_inner_coder(1, 1512, dtv.MOD_QPSK, dtv.NH, RATES[a.rate])
    flat = blocks.vector_to_stream(gr.sizeof_char, 1512)
    if a.shaped:
        qpsk = digital.chunks_to_symbols_bc([1 + 1j, 1 - 1j, -1 + 1j, -1 - 1j], 1)
        shaper = filter.interp_fir_filter_ccf(2, filter.firdes.root_raised_cosine(2.0, 2.0, 1.0, 0.35, 101))
        sink = blocks.file_sink(gr.sizeof_gr_complex, a.output, False)
        tb.connect(src, energy, *to_packets, rs, *to_blocks, interleaver, inner, flat, qpsk, shaper, sink)
    else:
        sink = blocks.file_sink(gr.sizeof_char, a.output, False)
        tb.connect(src, energy, *to_packets, rs, *to_blocks, interleaver, inner, flat, sink)
    tb.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
