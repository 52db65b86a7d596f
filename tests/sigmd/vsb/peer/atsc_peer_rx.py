#!/usr/bin/env python3
"""Runs GNU Radio's gr-dtv ATSC receive back end over 8-VSB symbol levels.

Reads 32-bit float symbol levels (2z - 7), 832 per segment with the field syncs, and
writes the transport stream after field-sync detection, trellis decoding, de-
interleaving, Reed-Solomon decoding and de-randomising. Prints the decoder's counts
as "rs_bad=N rs_corrected=M". Used by the VSB tests as a legacy receiver.
"""
import argparse
import sys

from gnuradio import blocks, dtv, gr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--input", required=True, help="float symbol levels, 832 per segment")
    ap.add_argument("--output", required=True, help="188-byte packets")
    a = ap.parse_args()

    tb = gr.top_block()
    src = blocks.file_source(gr.sizeof_float, a.input, False)
    to_vec = blocks.stream_to_vector(gr.sizeof_float, 832)
    fs = dtv.atsc_fs_checker()
    vit = dtv.atsc_viterbi_decoder()
    deint = dtv.atsc_deinterleaver()
    rs = dtv.atsc_rs_decoder()
    derand = dtv.atsc_derandomizer()
    depad = dtv.atsc_depad()
    sink = blocks.file_sink(gr.sizeof_char, a.output, False)
    tb.connect(src, to_vec, fs)
    eq = dtv.atsc_equalizer()
    for up, down in ((fs, eq), (eq, vit), (vit, deint), (deint, rs), (rs, derand)):
        tb.connect((up, 0), (down, 0))
        tb.connect((up, 1), (down, 1))
    tb.connect(derand, depad, sink)
    tb.run()
    print("rs_bad=%d rs_corrected=%d" % (rs.num_bad_packets(), rs.num_errors_corrected()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
