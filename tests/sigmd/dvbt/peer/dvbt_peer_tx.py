#!/usr/bin/env python3
"""Runs GNU Radio's gr-dtv DVB-T transmitter over a transport-stream file.

Writes the baseband samples (complex64, 64/7 MHz for 8 MHz channels) of the 2K or 8K
signal that the peer makes of the file. Used by the DVB-T tests as a reference
transmitter.
"""
import argparse
import sys

from gnuradio import blocks, digital, dtv, gr

MODES = {"2k": (dtv.T2k, 2048, 1512), "8k": (dtv.T8k, 8192, 6048)}
CONSTELLATIONS = {"qpsk": dtv.MOD_QPSK, "16qam": dtv.MOD_16QAM, "64qam": dtv.MOD_64QAM}
RATES = {"1/2": dtv.C1_2, "2/3": dtv.C2_3, "3/4": dtv.C3_4, "5/6": dtv.C5_6, "7/8": dtv.C7_8}
GUARDS = {"1/32": (dtv.GI_1_32, 32), "1/16": (dtv.GI_1_16, 16), "1/8": (dtv.GI_1_8, 8), "1/4": (dtv.GI_1_4, 4)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", choices=MODES, required=True)
    ap.add_argument("--constellation", choices=CONSTELLATIONS, required=True)
    ap.add_argument("--rate", choices=RATES, required=True)
    ap.add_argument("--guard", choices=GUARDS, required=True)
    ap.add_argument("--input", required=True, help="188-byte packets")
    ap.add_argument("--output", required=True, help="complex64 samples")
    a = ap.parse_args()

    mode, n, cells = MODES[a.mode]
    constellation = CONSTELLATIONS[a.constellation]
    rate = RATES[a.rate]
    gi, fraction = GUARDS[a.guard]

    tb = gr.top_block()
    src = blocks.file_source(gr.sizeof_char, a.input, False)
    energy = dtv.dvbt_energy_dispersal(1)
    to_packets = [blocks.vector_to_stream(gr.sizeof_char, 8 * 188), blocks.stream_to_vector(gr.sizeof_char, 188)]
    rs = dtv.dvbt_reed_solomon_enc(2, 8, 0x11D, 255, 239, 8, 51, 1)
    to_blocks = [blocks.vector_to_stream(gr.sizeof_char, 204), blocks.stream_to_vector(gr.sizeof_char, 12 * 136)]
    interleaver = dtv.dvbt_convolutional_interleaver(136, 12, 17)
    inner = dtv.dvbt_inner_coder(1, cells, constellation, dtv.NH, rate)
    bits = dtv.dvbt_bit_inner_interleaver(cells, constellation, dtv.NH, mode)
    symbols = dtv.dvbt_symbol_inner_interleaver(cells, mode, 1)
    mapper = dtv.dvbt_map(cells, constellation, dtv.NH, mode, 1)
    # the reference-signal block delivers time-domain symbols (its own inverse FFT); the
    # LP rate it signals is 1/2 (bits 000), as for any non-hierarchical signal
    reference = dtv.dvbt_reference_signals(gr.sizeof_gr_complex, cells, n, constellation, dtv.NH, rate, dtv.C1_2, gi,
                                           mode, 0, 0)
    prefix = digital.ofdm_cyclic_prefixer(n, n + n // fraction, 0, "")
    sink = blocks.file_sink(gr.sizeof_gr_complex, a.output, False)
    tb.connect(src, energy, *to_packets, rs, *to_blocks, interleaver, inner, bits, symbols, mapper, reference, prefix, sink)
    tb.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
