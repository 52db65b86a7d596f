#!/usr/bin/env python3
"""Runs GNU Radio's gr-dtv ATSC transmitter chain over a transport-stream file.

Writes the symbols of every segment (field syncs included) before pilot and filter,
832 bytes per segment, each the 3-bit value z of the level 2z - 7. Used by the VSB
tests as a reference transmitter.
"""
import argparse
import sys

from gnuradio import blocks, dtv, gr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--input", required=True, help="188-byte packets")
    ap.add_argument("--output", required=True, help="832 symbol values per segment")
    a = ap.parse_args()

    tb = gr.top_block()
    src = blocks.file_source(gr.sizeof_char, a.input, False)
    chain = [dtv.atsc_pad(), dtv.atsc_randomizer(), dtv.atsc_rs_encoder(), dtv.atsc_interleaver(),
             dtv.atsc_trellis_encoder(), dtv.atsc_field_sync_mux()]
    # a segment item: 4 bytes of packet information, 832 symbols, padding to 1024
    to_bytes = blocks.vector_to_stream(gr.sizeof_char, 1024)
    keep = blocks.keep_m_in_n(gr.sizeof_char, 832, 1024, 4)
    sink = blocks.file_sink(gr.sizeof_char, a.output, False)
    tb.connect(src, *chain, to_bytes, keep, sink)
    tb.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
